/*
 * Parses the command lines of commands that take plain arguments and options of their own, and
 * builds their usage summary. ParseInvocation walks the arguments once. It stores shared flags
 * into Invocation::flags through their member pointers and own options into Invocation::options,
 * and on any error it prints the message followed by OptionSummary. Option and Given then read the
 * parsed options.
 */
#include "cmd/options.h"

#include <algorithm>
#include <optional>

#include "cmd/catalogue.h"
#include "cmd/flags.h"

namespace vantorel::cmd {

std::string Invocation::Option(std::string_view name,
                               std::string_view fallback) const {
  auto it = options.find(name);
  return std::string(it == options.end() ? fallback : it->second);
}

bool Invocation::Given(std::string_view name) const {
  return options.find(name) != options.end();
}

std::string OptionSummary(std::string_view name, std::string_view synopsis,
                          std::span<const OptionDef> own) {
  std::string out = "Usage: vantorel ";
  out += name;
  out += " ";
  out += synopsis;
  out += "\n";
  struct Line {
    std::string_view name;
    std::string text;
  };
  std::vector<Line> lines;
  // A default-constructed Flags supplies the default shown on each shared flag's line; own options
  // show none.
  const Flags defaults;
  for (const FlagDef& def : SharedFlags()) {
    lines.push_back({def.name, FlagLine(def.name, " string", def.help,
                                        defaults.*(def.value))});
  }
  for (const OptionDef& def : own) {
    lines.push_back(
        {def.name,
         FlagLine(def.name, def.is_switch ? "" : " string", def.help, "")});
  }
  // Shared flags and own options are merged into one list sorted by name, so the summary does not
  // keep the two groups apart.
  std::sort(lines.begin(), lines.end(),
            [](const Line& a, const Line& b) { return a.name < b.name; });
  for (const Line& line : lines) out += line.text;
  return out;
}

Result<Invocation> ParseInvocation(std::string_view name,
                                   std::string_view synopsis,
                                   std::span<const OptionDef> own,
                                   const std::vector<std::string>& args,
                                   std::ostream& diagnostics) {
  auto fail = [&](std::string message) -> Status {
    diagnostics << message << "\n"
                << OptionSummary(name, synopsis, own) << std::flush;
    return Error(std::move(message));
  };

  Invocation parsed;
  size_t i = 0;
  while (i < args.size()) {
    const std::string& arg = args[i++];
    // Anything not starting with a dash, and "-" alone, is a plain argument, which lets plain
    // arguments sit between options.
    if (arg.size() < 2 || arg[0] != '-') {  // includes "-" alone
      parsed.args.push_back(arg);
      continue;
    }
    size_t dashes = arg[1] == '-' ? 2 : 1;
    // After "--", every later argument, even one like "-x", is copied as a plain argument.
    if (arg == "--") {
      parsed.args.insert(parsed.args.end(), args.begin() + i, args.end());
      break;
    }
    std::string_view option = std::string_view(arg).substr(dashes);
    // Rejects three or more dashes ("---x") and a missing name ("-=v", "--=v").
    if (option.empty() || option[0] == '-' || option[0] == '=') {
      return fail("bad flag syntax: " + arg);
    }
    std::optional<std::string_view> value;
    // A value may itself hold '=': "--project=a=b" gives option "project" with value "a=b".
    if (size_t eq = option.find('=', 1); eq != std::string_view::npos) {
      value = option.substr(eq + 1);
      option = option.substr(0, eq);
    }

    const FlagDef* shared = FindSharedFlag(option);
    const OptionDef* def = nullptr;
    // Both tables are searched. When a name is in both, a switch is stored as an own option and
    // any valued option goes to the shared flag, because shared is checked first below.
    for (const OptionDef& candidate : own) {
      if (candidate.name == option) def = &candidate;
    }
    if (shared == nullptr && def == nullptr) {
      // -h and -help mean help only when no flag or option of that name is defined.
      if (option == "help" || option == "h") {
        diagnostics << OptionSummary(name, synopsis, own) << std::flush;
        return Error(kHelpRequested);
      }
      return fail("flag provided but not defined: -" + std::string(option));
    }
    if (def != nullptr && def->is_switch) {
      if (value) return fail("flag takes no value: -" + std::string(option));
      // A switch is stored as "true"; Given is how callers test it.
      parsed.options[std::string(option)] = "true";
      continue;
    }
    // Without "=", the next argument is taken even if it starts with a dash: "--project --all"
    // sets project to "--all".
    if (!value && i < args.size()) value = args[i++];
    if (!value) return fail("flag needs an argument: -" + std::string(option));
    if (shared != nullptr) {
      parsed.flags.*(shared->value) = std::string(*value);
    } else {
      parsed.options[std::string(option)] = std::string(*value);
    }
  }
  return parsed;
}

}  // namespace vantorel::cmd
