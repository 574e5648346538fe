// Bookkeeping of the Client's mirror copy: the Server's documents as the
// Client keeps them in its partition's "mirror" directory.
//
// The copy is hashed as the same kind of tree as the Server's mirror (every
// file a document, no size limits), so root hashes can be compared. Documents
// the Server does not send are listed with their size in ".untransferred" at
// the copy's root, one "<size> <path>" line each, so the local tree can hold
// the same placeholders.
//
// Free functions over the copy's root, no state and no locks: one
// synchronising caller per copy at a time (downloads share temporary names,
// and the list is read, changed and written back).
#pragma once

#include "kernel/src/error.hpp"
#include "kernel/src/mirror/mirror.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <span>
#include <string>
#include <string_view>

namespace kernel::sync {

/// Documents not transferred: "/"-separated path → size in bytes.
using NotTransferred = std::map<std::string, std::uint64_t>;

/// The list's file name at the copy's root (never part of the copy itself).
inline constexpr std::string_view kNotTransferredFile = ".untransferred";

/// The copy's mirror settings over `root`.
mirror::Settings local_settings(const std::filesystem::path& root,
                                const NotTransferred& not_transferred);
/// The copy's tree, with placeholders for `not_transferred`.
Result<mirror::Mirror> local_mirror(const std::filesystem::path& root,
                                    const NotTransferred& not_transferred);

/// The path of a Server document inside the copy; "cesta {} obsahuje
/// nepovolený prvek" for an absolute path, a drive prefix, a leading "." or
/// any "..". An empty path gives the root.
Result<std::filesystem::path> path_in_mirror(const std::filesystem::path& root,
                                             std::string_view relative);

/// Where a download to `target` is written first: the extension replaced by
/// "downloading" (".env" gets it appended).
std::filesystem::path downloading_path(const std::filesystem::path& target);

/// Stores a whole downloaded document: parents created, the bytes written to
/// its ".downloading" file, then renamed over the document.
Result<void> store_in_mirror(const std::filesystem::path& root, std::string_view relative,
                             std::span<const std::uint8_t> bytes);

/// Makes `relative` a directory of the copy, with its parents: the Server's
/// mirror holds empty directories too, and the copy's hash must match it. A
/// file or link in its place is removed first.
Result<void> dir_in_mirror(const std::filesystem::path& root, std::string_view relative);

/// The list in ".untransferred"; empty when the file does not exist.
/// Malformed lines are skipped; a later line for a path wins.
Result<NotTransferred> load_not_transferred(const std::filesystem::path& root);
/// Writes the list (owner-only, through a temporary file); an empty list
/// removes the file.
Result<void> save_not_transferred(const std::filesystem::path& root, const NotTransferred& list);

/// `base` + "/" + `name`, or `name` alone when `base` is empty.
std::string under(std::string_view base, std::string_view name);

}  // namespace kernel::sync
