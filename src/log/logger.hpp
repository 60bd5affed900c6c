#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace wardline::log {

struct LogOptions {
  // Directive text (see parse_filter); text that does not parse becomes "info".
  std::string filter = "info";
  // Colour escapes on both outputs.
  bool color = true;
  // Lines to standard output, written by a background thread; tests that
  // only capture turn it off.
  bool console = true;
  // With a stem, lines also go to the daily file STEM.YYYY-MM-DD (UTC date)
  // in `directory`, written by a background thread.
  std::optional<std::string> file_stem;
  std::filesystem::path directory = ".";
};

// Makes these outputs and this filter the process-wide logger, replacing a
// logger installed before (whose file output is written out and closed).
// The error text is meant for standard error as it is: the daily file
// could not be opened, or the writer thread could not start.
std::expected<void, std::string> install(const LogOptions& options);

// Writes out the queued console and file lines and ends the writer threads;
// later lines still go to the console, written at once. Called when the
// program ends.
void flush_and_stop();

// Colours stay on unless NO_COLOR is set to a non-empty value.
bool colors_from_environment();
// Colours for console lines: standard output is a terminal and
// colors_from_environment() allows them. Files and pipes never get them.
bool console_colors();

}  // namespace wardline::log
