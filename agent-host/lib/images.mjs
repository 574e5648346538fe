// Image attachments of a prompt: the stored files become image content blocks.
import { readFile } from "node:fs/promises";

/** The image types the Server stores, recognised by their first bytes as it does. */
export function mediaType(bytes) {
  const starts = (sig, at = 0) => sig.every((b, i) => bytes[at + i] === b);
  if (starts([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a])) return "image/png";
  if (starts([0xff, 0xd8, 0xff])) return "image/jpeg";
  if (starts([0x47, 0x49, 0x46, 0x38])) return "image/gif";
  if (starts([0x52, 0x49, 0x46, 0x46]) && starts([0x57, 0x45, 0x42, 0x50], 8)) return "image/webp";
  return null;
}

/** The content blocks of a prompt: its text, then each image; fails naming the file that cannot be used. */
export async function promptContent(text, paths) {
  const blocks = [];
  if (text !== "" || paths.length === 0) blocks.push({ type: "text", text });
  for (const path of paths) {
    let bytes;
    try {
      bytes = await readFile(path);
    } catch (e) {
      throw new Error(`přílohu ${path} nelze číst: ${e.message}`);
    }
    const type = mediaType(bytes);
    if (!type) throw new Error(`příloha ${path} není obrázek PNG, JPEG, GIF ani WebP`);
    blocks.push({ type: "image", source: { type: "base64", media_type: type, data: bytes.toString("base64") } });
  }
  return blocks;
}
