// Feeds argument lists (the input cut at NUL bytes) to the command-line parser and planner. Besides
// not crashing: a usage error is one line; a command to run is passed on exactly as it was typed (the
// tail of the arguments, never changed or reordered); and the same words after a leading "-q --"
// always run quietly as they are.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "cli/parser.h"
#include "fuzz_input.h"

namespace {

std::string joined(const std::vector<std::string>& words) {
  std::string text;
  for (const auto& word : words) text += "[" + word + "]";
  return text;
}

bool is_tail(const std::vector<std::string>& words, const std::vector<std::string>& args) {
  return words.size() <= args.size() && std::equal(words.rbegin(), words.rend(), args.rbegin());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::vector<std::string> args;
  for (auto part : fuzz::split(fuzz::as_text(data, size), '\0')) args.emplace_back(part);

  const cli::Prescan split = cli::prescan(args);
  if (split.forced) {
    std::vector<std::string> whole = split.parser_args;
    whole.push_back("--");
    whole.insert(whole.end(), split.forced->begin(), split.forced->end());
    fuzz::check(whole == args, "the pre-scan only cuts at its \"--\"", joined(args), joined(whole));
  } else {
    fuzz::check(split.parser_args == args, "without a \"--\" the parser sees every argument", joined(args),
                joined(split.parser_args));
  }

  const cli::Action action = cli::plan(args);
  if (const auto* error = std::get_if<cli::action::UsageError>(&action))
    fuzz::check(error->message.find('\n') == std::string::npos, "a usage error is one line", "",
                error->message);
  if (const auto* wrap = std::get_if<cli::action::Wrap>(&action)) {
    fuzz::check(!wrap->words.empty(), "a wrapped command has a name", joined(args));
    fuzz::check(is_tail(wrap->words, args), "a wrapped command is passed on as typed", joined(args),
                joined(wrap->words));
  }

  std::vector<std::string> forced{"-q", "--"};
  forced.insert(forced.end(), args.begin(), args.end());
  const cli::Action quiet = cli::plan(forced);
  const auto* wrap = std::get_if<cli::action::Wrap>(&quiet);
  if (wrap == nullptr) fuzz::broken("words after \"-q --\" are a command to run", joined(args));
  fuzz::check(wrap->words == args && wrap->quiet && !wrap->display, "words after \"-q --\" run quietly as typed",
              joined(args), joined(wrap->words));
  return 0;
}
