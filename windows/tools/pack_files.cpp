// Build-time tool: packs every file under a directory, Brotli-compressed, into a C++ source holding a
// sorted read-only table (see src/core/packaged_files.hpp).
//
//   pack_files INPUT_DIR OUTPUT.cpp FUNCTION [REQUIRED_PATH...]
//
// Each REQUIRED_PATH (e.g. "/index.html") must be among the files: a missing page fails the build, not the
// user.
// The output starts with a digest of the inputs; when it already matches, the file is left untouched,
// so the build can run this tool every time and recompile only when something changed.

#include <brotli/encode.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/checksum.hpp"

namespace fs = std::filesystem;

namespace {

// Bump when the output format changes, so old outputs are not taken for current.
constexpr const char* kFormat = "pack_files 2";

struct Input {
  std::string path;  // "/a/b.js"
  std::string bytes;
};

std::string readFile(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + file.string());
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// FNV-1a, 64 bits: enough to notice a change; not a security boundary.
struct Digest {
  std::uint64_t value = 14695981039346656037ull;
  void add(const std::string& data) {
    for (unsigned char c : data) value = (value ^ c) * 1099511628211ull;
    value = (value ^ 0xff) * 1099511628211ull;  // separates consecutive strings
  }
  std::string hex() const {
    char out[17];
    std::snprintf(out, sizeof out, "%016llx", static_cast<unsigned long long>(value));
    return out;
  }
};

std::string compress(const std::string& data) {
  std::string out(BrotliEncoderMaxCompressedSize(data.size()), '\0');
  std::size_t size = out.size();
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                             reinterpret_cast<const std::uint8_t*>(data.data()), &size,
                             reinterpret_cast<std::uint8_t*>(out.data()))) {
    throw std::runtime_error("Brotli compression failed");
  }
  out.resize(size);
  return out;
}

bool isIdentifier(const std::string& name) {
  return !name.empty() && !std::isdigit(static_cast<unsigned char>(name[0])) &&
         std::all_of(name.begin(), name.end(), [](unsigned char c) { return std::isalnum(c) || c == '_'; });
}

// A path as a C++ string literal; only printable ASCII is written as is.
std::string literal(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\' || c == '?') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\%03o", c);
      out += escape;
    }
  }
  return out + "\"";
}

std::string firstLine(const fs::path& file) {
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);
  return line;
}

}  // namespace

int main(int argc, char** argv) try {
  if (argc < 4) {
    std::cerr << "usage: pack_files INPUT_DIR OUTPUT.cpp FUNCTION [REQUIRED_PATH...]\n";
    return 2;
  }
  const fs::path root = argv[1];
  const fs::path output = argv[2];
  const std::string function = argv[3];
  if (!isIdentifier(function)) throw std::runtime_error("not a C++ name: " + function);
  if (!fs::is_directory(root)) throw std::runtime_error("no such directory: " + root.string());

  std::vector<Input> inputs;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    std::string path = "/" + fs::relative(entry.path(), root).generic_string();
    inputs.push_back({path, readFile(entry.path())});
  }
  // Byte order of the paths: the order the program's lookup searches in.
  std::sort(inputs.begin(), inputs.end(), [](const Input& a, const Input& b) { return a.path < b.path; });
  if (inputs.empty()) throw std::runtime_error("no files under " + root.string());
  for (int required = 4; required < argc; ++required) {
    if (std::none_of(inputs.begin(), inputs.end(), [&](const Input& i) { return i.path == argv[required]; })) {
      throw std::runtime_error(std::string("no ") + argv[required] + " under " + root.string() +
                               " (is the interface built?)");
    }
  }

  Digest digest;
  digest.add(kFormat);
  digest.add(function);
  for (const auto& input : inputs) {
    digest.add(input.path);
    digest.add(input.bytes);
  }
  const std::string header = "// " + std::string(kFormat) + " digest " + digest.hex();
  if (fs::exists(output) && firstLine(output) == header) return 0;

  // Maximum quality is slow (about 1 MB/s); spread the files over the cores.
  std::vector<std::string> packed(inputs.size());
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  std::vector<std::thread> workers;
  for (unsigned n = std::max(1u, std::thread::hardware_concurrency()); n > 0; --n) {
    workers.emplace_back([&] {
      for (std::size_t i; !failed && (i = next++) < inputs.size();) {
        try {
          packed[i] = compress(inputs[i].bytes);
        } catch (...) {
          failed = true;
        }
      }
    });
  }
  for (auto& worker : workers) worker.join();
  if (failed) throw std::runtime_error("Brotli compression failed");

  std::ostringstream out;
  out << header << "\n// Generated from " << fs::absolute(root).generic_string() << "; do not edit.\n"
      << "#include <algorithm>\n#include \"core/packaged_files.hpp\"\n\nnamespace {\n\n";
  std::size_t packedTotal = 0, sizeTotal = 0;
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    packedTotal += packed[i].size();
    sizeTotal += inputs[i].bytes.size();
    out << "constexpr unsigned char file" << i << "[] = {";
    for (std::size_t j = 0; j < packed[i].size(); ++j) {
      if (j % 24 == 0) out << "\n";
      out << static_cast<unsigned>(static_cast<unsigned char>(packed[i][j])) << ',';
    }
    out << "\n};\n";
  }
  out << "\nconstexpr quillet::PackagedFile kTable[] = {\n";
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    char checksum[19];
    std::snprintf(checksum, sizeof checksum, "0x%016llx",
                  static_cast<unsigned long long>(quillet::checksumOf(inputs[i].bytes)));
    out << "    {" << literal(inputs[i].path) << ", file" << i << ", " << inputs[i].bytes.size() << "u, " << checksum
        << "ull},\n";
  }
  out << "};\n\n"
      << "static_assert(std::is_sorted(std::begin(kTable), std::end(kTable),\n"
      << "                             [](const auto& a, const auto& b) { return a.path < b.path; }));\n\n"
      << "}  // namespace\n\n"
      << "namespace quillet {\n\n"
      << "FileTable " << function << "() { return kTable; }\n\n"
      << "}  // namespace quillet\n";

  const fs::path partial = output.string() + ".partial";
  {
    std::ofstream file(partial, std::ios::binary | std::ios::trunc);
    file << out.str();
    if (!file) throw std::runtime_error("cannot write " + partial.string());
  }
  fs::rename(partial, output);
  std::cout << "packed " << inputs.size() << " files from " << root.generic_string() << ": " << sizeTotal
            << " bytes into " << packedTotal << '\n';
  return 0;
} catch (const std::exception& error) {
  std::cerr << "pack_files: " << error.what() << '\n';
  return 1;
}
