#pragma once
// Checks, decrypts and unpacks a report archive (layout in archiver_v1.h) into a directory.
//
// Archive bytes pick the file names here, so every entry is confined to the directory: its
// path is taken relative to it (leading "/" and "." components dropped); an entry with a ".."
// component is skipped; missing parent directories are created; a parent that resolves through
// a symbolic link to a place outside the directory is an error (beneath.h). An existing file
// of the entry's name is replaced; the new file gets the default permissions for new files and
// the entry's mtime as access and modification time (0 becomes 1). Regular files and
// directories are the only entry types unpacked; any other type is an error.

#include <filesystem>
#include <string_view>

#include "util/result.h"
#include "vornet_crypt/beneath.h"
#include "vornet_crypt/io.h"

namespace vornet_crypt {

inline constexpr const char* UNRECOGNIZABLE_ARCHIVE = "Unrecognizable archive; perhaps it was corrupted somehow?";

// `file` is positioned at the start of the archive. The directory is created when missing.
// Entries written before an error stay.
kestrovin::Result<void> unpack(std::string_view combo_key, SeekableReader& file,
                               const std::filesystem::path& directory);

// The same with `file` positioned just after the magic.
kestrovin::Result<void> unpack_v1(std::string_view combo_key, SeekableReader& file,
                                  const std::filesystem::path& directory);

// Unpacks a plain tar stream under the same rules.
kestrovin::Result<void> unpack_tar(Reader& tar_stream, const std::filesystem::path& directory,
                                   Resolution resolution = Resolution::Auto);

}  // namespace vornet_crypt
