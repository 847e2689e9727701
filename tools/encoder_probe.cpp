// encoder_probe: opens an encoder model directory and prints, as one JSON
// object on standard output, what the encoder makes of the texts given as a
// JSON array of strings on standard input.
//
//   encoder_probe MODEL_DIR [--threads N] [--alone]
//
// Output: {"model_id": hex, "n_embd": n,
//          "ids": [[...] per text, after the cut, no prefix],
//          "raw": [[...] per text, unnormalised rows of one batched pass],
//          "passages": [[...] unit rows, all texts in one batch],
//          "queries": [[...] unit rows, one query embedding per text]}
// With --alone every passage is also encoded in a batch of its own
// ("alone": [[...]]). Floats are printed with 9 significant digits, enough
// to compare bit patterns after a round trip. Errors go to standard error
// with exit status 1.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <tbb/global_control.h>
#include <vector>

#include "encoder/code_encoder.h"

using pelnar::encoder::CodeEncoder;
using json = nlohmann::json;

namespace {

void put_rows(std::string& out, const std::vector<std::vector<float>>& rows) {
  out += '[';
  char buf[32];
  for (size_t r = 0; r < rows.size(); ++r) {
    if (r) out += ',';
    out += '[';
    for (size_t c = 0; c < rows[r].size(); ++c) {
      if (c) out += ',';
      std::snprintf(buf, sizeof buf, "%.9g", static_cast<double>(rows[r][c]));
      out += buf;
    }
    out += ']';
  }
  out += ']';
}

int fail(const std::string& msg) {
  std::cerr << msg << "\n";
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return fail("usage: encoder_probe MODEL_DIR [--threads N] [--alone] < texts.json");
  std::string dir = argv[1];
  size_t threads = 0;
  bool alone = false;
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--threads" && i + 1 < argc) threads = std::strtoull(argv[++i], nullptr, 10);
    else if (a == "--alone") alone = true;
    else return fail("encoder_probe: unknown argument " + a);
  }
  std::optional<tbb::global_control> limit;
  if (threads != 0) limit.emplace(tbb::global_control::max_allowed_parallelism, threads);

  std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  std::vector<std::string> texts;
  try {
    texts = json::parse(input).get<std::vector<std::string>>();
  } catch (const json::exception& e) {
    return fail(std::string("encoder_probe: input must be a JSON array of strings: ") + e.what());
  }

  auto enc = CodeEncoder::open(dir);
  if (!enc.ok()) return fail(enc.error());
  const CodeEncoder& e = **enc;

  std::vector<std::vector<uint32_t>> ids;
  for (const auto& t : texts) ids.push_back(e.encode_cut(t));
  auto view = e.model_weights();
  if (!view.ok()) return fail(view.error());
  auto raw = pelnar::encoder::forward::forward_batch_with(*view, ids);
  if (!raw.ok()) return fail(raw.error());
  auto passages = e.embed_passages(texts);
  if (!passages.ok()) return fail(passages.error());
  std::vector<std::vector<float>> queries;
  for (const auto& t : texts) {
    auto q = e.embed_query(t);
    if (!q.ok()) return fail(q.error());
    queries.push_back(std::move(q).value());
  }
  std::vector<std::vector<float>> alone_rows;
  if (alone) {
    for (const auto& t : texts) {
      auto p = e.embed_passages({t});
      if (!p.ok()) return fail(p.error());
      alone_rows.push_back(std::move(p->front()));
    }
  }

  char id_hex[40];
  std::snprintf(id_hex, sizeof id_hex, "%016llx%016llx", static_cast<unsigned long long>(e.model_id().high),
                static_cast<unsigned long long>(e.model_id().low));
  std::string out = "{\"model_id\":\"" + std::string(id_hex) + "\",\"n_embd\":" + std::to_string(e.n_embd());
  out += ",\"ids\":" + json(ids).dump();
  out += ",\"raw\":";
  put_rows(out, *raw);
  out += ",\"passages\":";
  put_rows(out, *passages);
  out += ",\"queries\":";
  put_rows(out, queries);
  if (alone) {
    out += ",\"alone\":";
    put_rows(out, alone_rows);
  }
  out += "}\n";
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}
