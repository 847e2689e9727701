// The search channels' side files of a generation held to the lengths
// their formats record: ann.stamp (8 bytes), ann.calib (32), ann.bin and
// ann.dense (their headers' counts), ann.model.bin (its header and offset
// tables), ann.files (its entries) and postings.bin (its term table and
// the postings its counts add up to). Each is read only as far as its
// format needs to tell that length, never to its end: a file grown past it
// (appended bytes, a sparse tail of gigabytes) is damage, which a search
// refuses naming the file and a build does not carry into the next
// generation. A file cut short of it, or of another format (a wrong magic,
// a header too short to read), is left to its reader, which declines it
// (its channel goes without it).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace pelnar::index {

// The side file `name` at `path`, its size against its recorded length:
// "<path>: 1073741824 bytes, its header records 248" when it is longer, or
// none (it agrees or is shorter, is missing, is of another format, or
// `name` records no length).
std::optional<std::string> side_file_length_damage(const std::string& path, std::string_view name);

// The first side file of the generation `gen` grown past its recorded
// length, as above.
std::optional<std::string> generation_side_length_damage(const std::string& gen);

}  // namespace pelnar::index
