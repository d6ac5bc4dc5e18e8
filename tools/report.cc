// SPDX-License-Identifier: MIT
// zaridere report: the error report key's values and the log settings.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "common/ascii.h"
#include "common/platform.h"
#include "report/report_error.h"
#include "tools/tool.h"

namespace zaridere::tool {

const char kReportHelp[] =
    "Usage: zaridere report\n"
    "\n"
    "Shows the values of the error report key: lastcall_app_id (the\n"
    "component that reported last), and '# of NAME' (its last code) and\n"
    "'msg of NAME' (its last message) for each component name that has them;\n"
    "then the log settings LOG_FLAG (logging is on when its first character\n"
    "is a lower-case t; default \"f\") and LOG_FILE (the log file; its\n"
    "default is shown when unset), and where all of it is stored: the\n"
    "registry and the key's path in it. Values are shown as stored: numbers\n"
    "in decimal, texts in double quotes.\n"
    "\n"
    "Nothing is changed and nothing is made: a key that is not there yet\n"
    "shows no values and the defaults. Exits 0, or 1 when the key cannot\n"
    "be opened.\n"
    "\n";

namespace {

constexpr int kComponentCount = 15;

// Holds one of three outcomes: present with type and bytes, a nonzero error, or neither, which
// means the value was not found.
struct Value {
  bool present = false;
  uint32_t type = 0;
  std::string bytes;
  uint32_t error = 0;  // other than "not found"
};

Value Query(platform::RegistryKey key, const char* name) {
  Value v;
  if (key == nullptr) return v;  // no key yet: no value
  std::vector<uint8_t> buf(4096);
  for (;;) {
    uint32_t type = 0;
    uint32_t size = static_cast<uint32_t>(buf.size());
    uint32_t r =
        platform::RegistryQueryValue(key, name, &type, buf.data(), &size);
    if (r == platform::kErrorSuccess) {
      v.present = true;
      v.type = type;
      v.bytes.assign(reinterpret_cast<const char*>(buf.data()), size);
      return v;
    }
    if (r == platform::kErrorMoreData && buf.size() < (16u << 20)) {
      buf.resize(buf.size() * 4);
      continue;
    }
    if (r != platform::kErrorFileNotFound) v.error = r;
    return v;
  }
}

// The stored text up to its first zero byte (the registry keeps one).
std::string TextOf(const Value& v) {
  return v.bytes.substr(0, v.bytes.find('\0'));
}

// Control bytes and the double quote become \x and two hex digits, so a quote shows as \x22 and a
// tab as \x09. Bytes from 0x80 up pass unchanged, which keeps UTF-8 text readable.
std::string Quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F || c == '"') {
      out += "\\x";
      out += kHexDigits[u >> 4];
      out += kHexDigits[u & 15];
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// Puts the number together from its lowest byte up: 2C 01 00 00 gives 44 + 256 = 300. A wrong type
// or size returns false and leaves *n untouched.
bool DwordOf(const Value& v, uint32_t* n) {
  if (v.type != platform::kRegDword || v.bytes.size() != 4) return false;
  const auto* b = reinterpret_cast<const unsigned char*>(v.bytes.data());
  *n = static_cast<uint32_t>(b[0]) | (static_cast<uint32_t>(b[1]) << 8) |
       (static_cast<uint32_t>(b[2]) << 16) |
       (static_cast<uint32_t>(b[3]) << 24);
  return true;
}

// The error is tested first, since a failed query carries no type or bytes. A number value that is
// not four bytes long falls through to the type and size form.
std::string Shown(const Value& v) {
  if (v.error != 0)
    return "(unreadable, error " + std::to_string(v.error) + ")";
  uint32_t n = 0;
  if (DwordOf(v, &n)) return std::to_string(n);
  if (v.type == platform::kRegSz) return Quoted(TextOf(v));
  return "(type " + std::to_string(v.type) + ", " +
         std::to_string(v.bytes.size()) + " bytes)";
}

}  // namespace

// On true the key is open and the caller must close it with CloseReportKey. On false the message
// has already been printed, so the caller only picks its exit code.
bool OpenToolReportKey(const char* command, ReportKey* key) {
  uint32_t r = OpenReportKey(kReportKeyPath, kReportSubkey, key);
  if (r == 0) return true;
  std::fprintf(stderr, "zaridere: %s: cannot open the key (error %u)\n",
               command, static_cast<unsigned>(r));
  return false;
}

int RunReport(const std::vector<std::string>& args) {
  Options options("report", {});
  if (!options.Parse(args)) return kExitUsage;
  char path[1024];
  ReportKeyPath(kReportKeyPath, kReportSubkey, path, sizeof path);
  std::printf("registry %s\n", platform::RegistryLocation());
  std::printf("key %s\n", path);
  // Opened only if it is there: looking makes no key, no store and no
  // folder.
  ReportKey key;
  const uint32_t opened =
      OpenExistingReportKey(kReportKeyPath, kReportSubkey, &key);
  if (opened != 0 && opened != platform::kErrorFileNotFound) {
    std::fprintf(stderr, "zaridere: report: cannot open the key (error %u)\n",
                 static_cast<unsigned>(opened));
    return kExitFailed;
  }
  std::printf("report values:\n");
  if (key.key == nullptr) std::printf("  (none: the key is not there yet)\n");
  bool any = key.key == nullptr;
  Value last = Query(key.key, "lastcall_app_id");
  if (last.present || last.error != 0) {
    any = true;
    uint32_t id = 0;
    std::string name =
        DwordOf(last, &id)
            ? " (" + std::string(ComponentName(static_cast<int>(id))) + ")"
            : "";
    std::printf("  lastcall_app_id = %s%s\n", Shown(last).c_str(),
                name.c_str());
  }
  std::vector<std::string> names;
  for (int i = 0; i < kComponentCount; ++i) names.push_back(ComponentName(i));
  names.push_back(ComponentName(-1));
  for (const std::string& component : names) {
    for (const char* prefix : {"# of ", "msg of "}) {
      std::string value_name = prefix + component;
      Value v = Query(key.key, value_name.c_str());
      if (!v.present && v.error == 0) continue;
      any = true;
      std::printf("  %s = %s\n", value_name.c_str(), Shown(v).c_str());
    }
  }
  if (!any) std::printf("  (none)\n");

  std::printf("log settings:\n");
  Value flag = Query(key.key, "LOG_FLAG");
  // As a report reads it: a text of at least one byte, else the default.
  std::string flag_text = "f";
  bool flag_set =
      flag.present && flag.type == platform::kRegSz && !TextOf(flag).empty();
  if (flag_set) flag_text = TextOf(flag);
  bool logging = flag_text[0] == 't';
  if (flag.present || flag.error != 0) {
    std::printf(
        "  LOG_FLAG = %s%s\n", Shown(flag).c_str(),
        flag_set ? "" : " (not a usable text; the default \"f\" holds)");
  } else {
    std::printf("  LOG_FLAG = (not set; default \"f\")\n");
  }
  Value file = Query(key.key, "LOG_FILE");
  bool file_set =
      file.present && file.type == platform::kRegSz && !TextOf(file).empty();
  if (file_set) {
    std::printf("  LOG_FILE = %s\n", Shown(file).c_str());
  } else {
    std::printf("  LOG_FILE = (not set; default %s)\n",
                Quoted(platform::DefaultLogFilePath()).c_str());
  }
  std::printf("logging %s\n", logging ? "on" : "off");
  CloseReportKey(&key);
  return kExitOk;
}

}  // namespace zaridere::tool
