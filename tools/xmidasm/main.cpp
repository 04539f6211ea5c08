// xmidasm SOURCE [-o OUT] [--script NAME]: assembles an XMID source into a
// binary file, or into a host-script `bytes NAME ...` line.
#include <CLI/CLI.hpp>

#include <fstream>
#include <iostream>
#include <iterator>

#include "assembler.h"

int main(int argc, char** argv) {
  CLI::App app{"Assembles a text source into XMID bytes"};
  std::string source_path;
  std::string out_path;
  std::string script_name;
  app.add_option("SOURCE", source_path, "assembler source")->required();
  app.add_option("-o,--output", out_path, "output file (default: standard output)");
  app.add_option("--script", script_name, "write a host-script `bytes NAME ...` line instead of binary");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // Prints the help text or the parse error. A help request carries code 0 and stays 0; every
    // other parse error, whatever CLI11's own code, becomes 1.
    app.exit(e);
    return e.get_exit_code() == 0 ? 0 : 1;
  }

  // Binary mode keeps the source's line endings as they are on every platform.
  std::ifstream in(source_path, std::ios::binary);
  if (!in) {
    std::cerr << "xmidasm: cannot open '" << source_path << "'\n";
    return 2;
  }
  const std::string source{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};

  // The whole result is built in memory before the output file is opened, so a source that fails
  // to assemble leaves an existing file untouched.
  std::string output;
  try {
    const auto bytes = spkdrv::xmidasm::assemble(source);
    output = script_name.empty() ? std::string(bytes.begin(), bytes.end())
                                 : spkdrv::xmidasm::host_script_bytes(script_name, bytes);
  } catch (const spkdrv::xmidasm::SourceError& e) {
    std::cerr << source_path << ":" << e.line() << ": error: " << e.what() << "\n";
    return 2;
  } catch (const std::invalid_argument& e) {
    // Reached for a NAME that host_script_bytes rejects or when there are no bytes to write; it
    // exits with 1, like a bad command line, not 2.
    std::cerr << "xmidasm: " << e.what() << "\n";
    return 1;
  }

  if (out_path.empty()) {
    std::cout.write(output.data(), static_cast<std::streamsize>(output.size()));
    return std::cout ? 0 : 2;
  }
  std::ofstream out(out_path, std::ios::binary | std::ios::trunc);
  out.write(output.data(), static_cast<std::streamsize>(output.size()));
  // Closing flushes the buffer and sets failbit on error, so the one test below covers opening,
  // writing and closing.
  out.close();
  if (!out) {
    std::cerr << "xmidasm: cannot write '" << out_path << "'\n";
    return 2;
  }
  return 0;
}
