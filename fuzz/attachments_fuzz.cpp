// The attachments collector driven by arbitrary sequences of prompts and
// chunks: nothing may crash, a Draft names only complete image files inside
// a prompt's own attachments directory, and every file that stays is named for the image
// it holds.
#include "server/src/attachments.hpp"

#include "fuzz/support/fuzz.hpp"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace fs = std::filesystem;

namespace {

using tarvo_fuzz::check;

/// Whether the file's first bytes are those of the image its extension names.
bool named_for_content(const fs::path& p, std::string_view ext) {
  std::ifstream in(p, std::ios::binary);
  std::vector<std::uint8_t> head(16);
  in.read(reinterpret_cast<char*>(head.data()), 16);
  head.resize(static_cast<std::size_t>(in.gcount()));
  auto found = server::attachments::image_extension(head);
  return found && *found == ext;
}

/// Reads the input as a sequence of small commands.
struct Input {
  const std::uint8_t* data;
  std::size_t size;
  std::size_t at = 0;
  bool more() const { return at < size; }
  std::uint8_t byte() { return at < size ? data[at++] : 0; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tarvo_fuzz::quiet_logs();
  static const fs::path state = tarvo_fuzz::scratch_path("attachments");
  std::error_code ec;
  fs::remove_all(state, ec);
  fs::create_directories(state);
  {
    server::attachments::Collector collector(state);
    Input in{data, size};
    // Few ids and orders, so that prompts and files meet each other.
    while (in.more()) {
      std::uint8_t op = in.byte();
      std::uint32_t id = op & 3;
      if (op & 0x80) {
        auto draft = collector.begin_attachment(id, "text", in.byte() % 4, false);
        if (draft) check(draft->attachments.empty() && draft->request_id == id);
        continue;
      }
      std::uint32_t order = (op >> 2) & 3;
      std::size_t n = in.byte() % 24;
      std::vector<std::uint8_t> chunk;
      while (chunk.size() < n && in.more()) chunk.push_back(in.byte());
      auto progress = collector.chunk(id, order, chunk, (op & 0x40) != 0);
      if (!progress) continue;
      if (auto* d = std::get_if<server::attachments::Draft>(&*progress)) {
        check(d->request_id == id);
        for (const auto& path : d->attachments) {
          fs::path p(path);
          // Each prompt's files sit in a directory of their own.
          check(p.parent_path().parent_path() == collector.dir());
          check(fs::is_regular_file(p) && p.has_extension());
          check(named_for_content(p, p.extension().string().substr(1)));
        }
      }
    }
  }
  // Whatever stays (completed prompts, and the images of rejected or replaced
  // ones, which the next start clears) is named for what it holds.
  if (fs::exists(state / "attachments"))
    for (const auto& e : fs::recursive_directory_iterator(state / "attachments")) {
      if (!e.is_regular_file()) continue;
      const auto ext = e.path().extension().string();
      if (ext.empty()) continue;  // the open file of a replaced prompt
      check(named_for_content(e.path(), ext.substr(1)));
    }
  return 0;
}
