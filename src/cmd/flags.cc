#include "cmd/flags.h"

#include <algorithm>
#include <array>
#include <optional>

namespace vantorel::cmd {
namespace {

// In definition order. Defaults are the member initialisers of Flags, so they
// are written in one place only.
constexpr std::array<FlagDef, 8> kFlagDefs = {{
    {"dir", "private state directory (required for init/serve/restore)",
     &Flags::dir},
    {"endpoint", "hub endpoint", &Flags::endpoint},
    {"listen", "loopback listener", &Flags::listen},
    {"token-file", "0600 credential file", &Flags::token_file},
    {"method", "API method for request", &Flags::method},
    {"input", "JSON input file or - for stdin", &Flags::input},
    {"backup", "backup directory for offline restore", &Flags::backup},
    {"cloud", "HTTPS Web app origin for pairing", &Flags::cloud},
}};

const FlagDef* Find(std::string_view name) {
  for (const FlagDef& def : kFlagDefs) {
    if (def.name == name) return &def;
  }
  return nullptr;
}

}  // namespace

std::span<const FlagDef> SharedFlags() { return kFlagDefs; }

const FlagDef* FindSharedFlag(std::string_view name) { return Find(name); }

namespace {

// A default in double quotes. The defaults are printable ASCII, so quotes
// and backslashes are the only characters that need escaping.
std::string Quote(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

}  // namespace

std::string FlagSummary(std::string_view name) {
  std::string out;
  // An unnamed flag set has no name to show.
  if (name.empty()) {
    out = "Usage:\n";
  } else {
    out = "Usage of ";
    out += name;
    out += ":\n";
  }
  std::array<const FlagDef*, kFlagDefs.size()> sorted;
  for (size_t i = 0; i < kFlagDefs.size(); ++i) sorted[i] = &kFlagDefs[i];
  std::sort(
      sorted.begin(), sorted.end(),
      [](const FlagDef* a, const FlagDef* b) { return a->name < b->name; });
  const Flags defaults;
  for (const FlagDef* def : sorted) {
    out += FlagLine(def->name, " string", def->help, defaults.*(def->value));
  }
  return out;
}

std::string FlagLine(std::string_view name, std::string_view type,
                     std::string_view help, std::string_view default_value) {
  std::string out = "  -";
  out += name;
  out += type;
  out += "\n    \t";
  out += help;
  if (!default_value.empty()) {
    out += " (default ";
    out += Quote(default_value);
    out += ")";
  }
  out += "\n";
  return out;
}

Result<ParsedFlags> ParseFlags(std::string_view name,
                               const std::vector<std::string>& args,
                               std::ostream& diagnostics) {
  auto fail = [&](std::string message) -> Status {
    diagnostics << message << "\n" << FlagSummary(name) << std::flush;
    return Error(std::move(message));
  };

  ParsedFlags parsed;
  size_t i = 0;
  while (i < args.size()) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // includes "-" alone
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {  // "--" ends the flags and is consumed
        ++i;
        break;
      }
    }
    std::string_view flag_name = std::string_view(arg).substr(dashes);
    if (flag_name.empty() || flag_name[0] == '-' || flag_name[0] == '=') {
      return fail("bad flag syntax: " + arg);
    }
    ++i;

    // "=" cannot start the name, so search from the second character.
    std::optional<std::string_view> value;
    if (size_t eq = flag_name.find('=', 1); eq != std::string_view::npos) {
      value = flag_name.substr(eq + 1);
      flag_name = flag_name.substr(0, eq);
    }

    const FlagDef* def = Find(flag_name);
    if (def == nullptr) {
      if (flag_name == "help" || flag_name == "h") {
        diagnostics << FlagSummary(name) << std::flush;
        return Error(kHelpRequested);
      }
      return fail("flag provided but not defined: -" + std::string(flag_name));
    }
    // Every flag takes a value, so the next argument is the value whatever it
    // looks like.
    if (!value && i < args.size()) value = args[i++];
    if (!value) {
      return fail("flag needs an argument: -" + std::string(flag_name));
    }
    parsed.flags.*(def->value) = std::string(*value);
  }
  parsed.rest.assign(args.begin() + i, args.end());
  return parsed;
}

}  // namespace vantorel::cmd
