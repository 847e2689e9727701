// The search channels' side files of a generation held to the lengths
// their formats record: ann.stamp (8 bytes), ann.calib (32), ann.bin and
// ann.dense (their headers' counts), ann.model.bin (its header and offset
// tables), ann.files (its entries) and postings.bin (its term table and
// the postings its counts add up to). Each is read only as far as its
// format needs to tell that length, never to its end. A file grown past it
// (appended bytes, a sparse tail of gigabytes) is damage, which a search
// refuses naming the file. A file cut short of it (or of its header) is
// declined by its reader, whose channel goes without it; a build takes
// either for damage: it does not keep the generation as it stands nor
// carry the file into the next one. A file of another format (a wrong
// magic) is left to its reader, which declines it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace pelnar::index {

enum class SideLengths {
  Grown,       // what a search refuses: a file longer than it records
  GrownOrCut,  // what a build does not reuse: a file of another length
};

// The side file `name` at `path`, its size against its recorded length:
// "<path>: 1073741824 bytes, its header records 248" when it is longer (or,
// with GrownOrCut, shorter: "<path>: 7 bytes, its format records 8", or
// "<path>: 20 bytes, its records end at 48 or later" for one that ends
// before its format tells that length), or none (it agrees, is missing, is
// of another format, or `name` records no length).
std::optional<std::string> side_file_length_damage(const std::string& path, std::string_view name,
                                                   SideLengths check);

// The first side file of the generation `gen` whose length is damage, as
// above.
std::optional<std::string> generation_side_length_damage(const std::string& gen, SideLengths check);

}  // namespace pelnar::index
