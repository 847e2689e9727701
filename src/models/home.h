// The tool's home and models directories and the encoder selection files
// (encoder.dir): one in the home directory (the global choice, a model
// directory path) and one at the top of an index directory (per index:
// empty, "off" or a path). Writers go through a temporary sibling and a rename,
// so readers see the old or the new text, never a part.
#pragma once

#include <optional>
#include <string>

#include "util/io_error.h"
#include "util/result.h"

namespace pelnar::models {

// The error of the model home and installer steps: one text. `bad_value`
// marks a refused value (a root from the environment set to the empty
// text), which callers report as they report a bad argument.
struct ModelError {
  std::string text;
  bool bad_value = false;
  const std::string& message() const { return text; }
};

struct EncoderSelection {
  enum class Kind : uint8_t { Unset, Off, Dir };
  Kind kind = Kind::Unset;
  std::string dir;  // for Dir
  friend bool operator==(const EncoderSelection&, const EncoderSelection&) = default;
};

// The per-index selection from `index_dir`/encoder.dir; never fails.
EncoderSelection encoder_selection(const std::string& index_dir);

// Writes `selection` and a line feed to `index_dir`/encoder.dir through a
// unique temporary sibling and a rename. A selection that is not UTF-8 is refused (EILSEQ) and
// nothing is written.
Result<Unit, IoError> write_encoder_selection(const std::string& index_dir, const std::string& selection);

// PELNAR_HOME when set, else $HOME/.pelnar. The variable in effect set to
// the empty text is refused ("PELNAR_HOME must not be empty", bad_value):
// an empty root would put the tool's files in the working directory. HOME
// is not read when PELNAR_HOME is set.
Result<std::string, ModelError> pelnar_home();
// PELNAR_MODELS_DIR when set (refused when empty, as above; the home is not
// read then), else <home>/models.
Result<std::string, ModelError> models_root();
// The trimmed text of <home>/encoder.dir, or none.
std::optional<std::string> global_encoder_selection();
// Creates the home directory and writes `model_dir` as the global choice;
// answers the path of <home>/encoder.dir.
Result<std::string, ModelError> enable_global(const std::string& model_dir);


}  // namespace pelnar::models
