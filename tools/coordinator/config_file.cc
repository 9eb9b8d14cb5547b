/*
 * Reads the Coordinator's JSON configuration into a CoordinatorConfig, checks every member and
 * names the place of any fault, such as "checks[2].interval". ParseConfig walks the document with
 * the reader helpers of the anonymous namespace. It builds a local config and hands it to the
 * caller only once everything is valid. LoadConfig adds reading the file and stamps the load time
 * on the config and its checks. Applies, ChecksFor and FindCheck then answer lookups by subject,
 * roles or ID. DeriveCheckId gives a check without "id" a fixed ID from its name, and SplitRoles
 * turns a comma-separated roles text into a list.
 */
#include "tools/coordinator/config_file.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "model/check_kind_table.h"
#include "tools/coordinator/bit_mix.h"
#include "tools/coordinator/config_place.h"
#include "util/errno_text.h"

namespace taviro::coordinator_server {
namespace {

using nlohmann::json;

// One year in seconds, 31,536,000, is the largest "refresh" accepted; it lies far below INT_MAX,
// so the cast to int in ParseConfig keeps it.
constexpr int kMaxRefreshSeconds = 365 * 24 * 3600;

// Members not in `known` are refused, except those whose name starts with "_", which
// serve as comments.
util::Status CheckMembers(const json& object, std::initializer_list<std::string_view> known,
                          const std::string& where) {
  // Only keys are examined here; the readers that follow check the values. The first unknown key
  // met is the one reported, so a file with several misspelt members shows them one attempt at a
  // time.
  for (const auto& [key, value] : object.items()) {
    // The empty() test guards key[0]. An empty key is therefore no comment and is refused like any
    // other unknown name.
    if (!key.empty() && key[0] == '_') continue;
    if (std::find(known.begin(), known.end(), key) == known.end()) {
      return util::Status::Error(fmt::format("{}: unknown member \"{}\"", where, key));
    }
  }
  return util::Status::OK();
}

// Refuses anything but a JSON string before copying. A string is always copied, and an empty one
// is then refused, so callers must not rely on `*out` after a failure.
util::Status ReadText(const json& value, const std::string& where, std::string* out) {
  if (!value.is_string()) return util::Status::Error(where + ": must be a text");
  *out = value.get<std::string>();
  if (out->empty()) return util::Status::Error(where + ": must not be empty");
  return util::Status::OK();
}

// A missing or null member gives an empty list; the clear() at the start makes that hold even for
// a reused vector. Otherwise every element must pass ReadText, and the first bad one is named by
// its index, e.g. "checks[0].roles[1]".
util::Status ReadTextList(const json& object, const char* key, const std::string& where,
                          std::vector<std::string>* out) {
  out->clear();
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return util::Status::OK();
  std::string place = fmt::format("{}.{}", where, key);
  if (!it->is_array()) return util::Status::Error(place + ": must be a list of texts");
  for (size_t i = 0; i < it->size(); ++i) {
    std::string text;
    util::Status s = ReadText((*it)[i], fmt::format("{}[{}]", place, i), &text);
    if (!s.ok()) return s;
    out->push_back(std::move(text));
  }
  return util::Status::OK();
}

// Only JSON integers pass the first test, so 1.5 or "60" are refused before the range is looked
// at.
util::Status ReadInt(const json& value, const std::string& where, int64_t min, int64_t max,
                     int64_t* out) {
  if (!value.is_number_integer()) return util::Status::Error(where + ": must be a whole number");
  // An unsigned value above INT64_MAX is pinned to INT64_MAX rather than converted. It then fails
  // any range whose max is smaller. A value inside int64 but outside the range also fails:
  // interval 2147483648 exceeds INT32_MAX and is refused on the next check.
  int64_t n = value.is_number_unsigned() && value.get<uint64_t>() > INT64_MAX
                  ? INT64_MAX
                  : value.get<int64_t>();
  if (n < min || n > max) {
    return util::Status::Error(fmt::format("{}: must lie between {} and {}", where, min, max));
  }
  *out = n;
  return util::Status::OK();
}

// "Exec, HTTP, ..., Disk (or 1 to 7)": every kind of the model's table.
std::string KindChoices() {
  std::string names;
  for (const model::CheckKindInfo& kind : model::kCheckKinds) {
    if (!names.empty()) names += ", ";
    names += kind.name;
  }
  return fmt::format("{} (or {} to {})", names, static_cast<int>(model::kFirstCheckType),
                     static_cast<int>(model::kLastCheckType));
}

// Integers are taken as the type's number and must lie in the model's first..last range; a number
// outside it gets ReadInt's "must lie between" message. Texts are looked up by kind name. Anything
// else, a float, null, or a text no kind has, ends in the message that lists every name and the
// number range.
util::Status ReadType(const json& value, const std::string& where, model::CheckType* out) {
  if (value.is_number_integer()) {
    int64_t n = 0;
    util::Status s = ReadInt(value, where, static_cast<int>(model::kFirstCheckType),
                             static_cast<int>(model::kLastCheckType), &n);
    if (!s.ok()) return s;
    *out = static_cast<model::CheckType>(n);
    return util::Status::OK();
  }
  if (value.is_string()) {
    const model::CheckKindInfo* kind = model::FindCheckKindInfoNamed(value.get<std::string>());
    if (kind != nullptr) {
      *out = kind->type;
      return util::Status::OK();
    }
  }
  return util::Status::Error(where + ": must be one of " + KindChoices());
}

// The name is read before the ID because a missing "id" is derived from the name. "name" and
// "type" are required; the other members have defaults. A failure can leave `*out` partly filled,
// which ParseConfig then discards.
util::Status ReadCheck(const json& object, const std::string& where, CheckDefinition* out) {
  if (!object.is_object()) return util::Status::Error(where + ": must be an object");
  util::Status s = CheckMembers(
      object, {"id", "name", "type", "interval", "parameters", "roles", "subjects", "tags"}, where);
  if (!s.ok()) return s;
  model::Check& check = out->check;

  auto name = object.find("name");
  if (name == object.end()) return util::Status::Error(where + ": \"name\" is missing");
  s = ReadText(*name, where + ".name", &check.name);
  if (!s.ok()) return s;

  auto id = object.find("id");
  if (id != object.end()) {
    std::string text;
    s = ReadText(*id, where + ".id", &text);
    if (!s.ok()) return s;
    s = model::ParseUuid(text, &check.id);
    if (!s.ok()) return util::Status::Error(where + ".id: " + s.message());
    if (check.id.IsNil()) return util::Status::Error(where + ".id: must not be the nil UUID");
  } else {
    // With no "id", the ID follows the name: renaming the check gives it a different ID.
    check.id = DeriveCheckId(check.name);
  }

  auto type = object.find("type");
  if (type == object.end()) return util::Status::Error(where + ": \"type\" is missing");
  s = ReadType(*type, where + ".type", &check.type);
  if (!s.ok()) return s;

  // 60 seconds when "interval" is absent. A given value must lie in 1..INT32_MAX, so the cast to
  // int32_t below keeps it unchanged.
  int64_t interval = 60;
  if (auto it = object.find("interval"); it != object.end()) {
    s = ReadInt(*it, where + ".interval", 1, INT32_MAX, &interval);
    if (!s.ok()) return s;
  }
  check.interval = static_cast<int32_t>(interval);

  // A null "parameters" counts as absent. Every value must be a JSON string, so {"port": 22} is
  // refused with a hint to quote the number.
  if (auto it = object.find("parameters"); it != object.end() && !it->is_null()) {
    if (!it->is_object()) return util::Status::Error(where + ".parameters: must be an object");
    for (const auto& [key, value] : it->items()) {
      if (!value.is_string()) {
        return util::Status::Error(
            fmt::format("{}.parameters.{}: must be a text (write numbers in quotes)", where, key));
      }
      check.parameters[key] = value.get<std::string>();
    }
  }

  // Roles, tags and subjects all go through ReadTextList, so each may be omitted or null and then
  // stays empty. Subjects are stored on the definition, not on the model check.
  s = ReadTextList(object, "roles", where, &check.roles);
  if (!s.ok()) return s;
  s = ReadTextList(object, "tags", where, &check.tags);
  if (!s.ok()) return s;
  return ReadTextList(object, "subjects", where, &out->subjects);
}

// One list of "access": objects {"user", "sha256"} and, for agents, either "subject" or
// "fleet": true. `users` collects the names of both lists, which must differ.
util::Status ReadCredentials(const json& access, const char* key, bool agents,
                             std::set<std::string>* users, std::vector<Credential>* out) {
  auto list = access.find(key);
  if (list == access.end() || list->is_null()) return util::Status::OK();
  std::string where = fmt::format("access.{}", key);
  if (!list->is_array()) return util::Status::Error(where + ": must be a list of objects");
  for (size_t i = 0; i < list->size(); ++i) {
    const json& entry = (*list)[i];
    std::string place = fmt::format("{}[{}]", where, i);
    if (!entry.is_object()) return util::Status::Error(place + ": must be an object");
    // Viewers accept only "user" and "sha256", so a "subject" or "fleet" on a viewer is reported
    // as an unknown member.
    util::Status s = agents ? CheckMembers(entry, {"user", "sha256", "subject", "fleet"}, place)
                            : CheckMembers(entry, {"user", "sha256"}, place);
    if (!s.ok()) return s;
    Credential credential;
    auto user = entry.find("user");
    if (user == entry.end()) return util::Status::Error(place + ": \"user\" is missing");
    s = ReadText(*user, place + ".user", &credential.user);
    if (!s.ok()) return s;
    if (credential.user.find(':') != std::string::npos) {
      return util::Status::Error(place + ".user: must not contain ':'");
    }
    // `users` is shared by both lists (see ReadAccess). A name used by an agent and by a viewer is
    // therefore refused at its second appearance.
    if (!users->insert(credential.user).second) {
      return util::Status::Error(
          fmt::format("{}.user: \"{}\" is listed twice", place, credential.user));
    }
    // A missing member, a value that is not text, and a text ParseHexDigest does not accept all
    // get this same message.
    auto hash = entry.find("sha256");
    if (hash == entry.end() || !hash->is_string() ||
        !ParseHexDigest(hash->get<std::string>(), &credential.token_sha256)) {
      return util::Status::Error(place +
                                 ".sha256: must be the 64 hex digits that --new-token printed");
    }
    if (agents) {
      auto subject = entry.find("subject");
      auto fleet = entry.find("fleet");
      // is_fleet holds only for a JSON true. "fleet": false or "fleet": "yes" are refused on the
      // next line rather than ignored.
      bool is_fleet = fleet != entry.end() && fleet->is_boolean() && fleet->get<bool>();
      if (fleet != entry.end() && !is_fleet) {
        return util::Status::Error(place + ".fleet: must be true, or left out");
      }
      // Exactly one of the two must be given. With both present, or neither, the two sides compare
      // equal and the entry is refused.
      if ((subject != entry.end()) == is_fleet) {
        return util::Status::Error(place + R"(: give either "subject" or "fleet": true)");
      }
      if (subject != entry.end()) {
        std::string name;
        s = ReadText(*subject, place + ".subject", &name);
        if (!s.ok()) return s;
        credential.subject = std::move(name);
      }
    }
    out->push_back(std::move(credential));
  }
  return util::Status::OK();
}

// Agents are read before viewers, so a name that appears in both lists is reported on the viewer
// entry. A missing or null "access" leaves both lists empty.
util::Status ReadAccess(const json& root, AccessConfig* out) {
  auto access = root.find("access");
  if (access == root.end() || access->is_null()) return util::Status::OK();
  if (!access->is_object()) return util::Status::Error("access: must be an object");
  util::Status s = CheckMembers(*access, {"agents", "viewers"}, "access");
  if (!s.ok()) return s;
  std::set<std::string> users;
  s = ReadCredentials(*access, "agents", true, &users, &out->agents);
  if (!s.ok()) return s;
  return ReadCredentials(*access, "viewers", false, &users, &out->viewers);
}

}  // namespace

// A definition applies when the subject's name is among its subjects, or when it shares at least
// one role with the subject. The name test runs first, and a match on both still gives a single
// true.
bool CoordinatorConfig::Applies(const CheckDefinition& definition, const std::string& name,
                                const std::vector<std::string>& roles) {
  const auto& subjects = definition.subjects;
  if (std::find(subjects.begin(), subjects.end(), name) != subjects.end()) return true;
  for (const std::string& role : definition.check.roles) {
    if (std::find(roles.begin(), roles.end(), role) != roles.end()) return true;
  }
  return false;
}

// Each definition is tested once, so a check that matches both by name and by role appears only
// once. Results keep file order and are copies of the model checks.
std::vector<model::Check> CoordinatorConfig::ChecksFor(
    const std::string& name, const std::vector<std::string>& roles) const {
  std::vector<model::Check> out;
  for (const CheckDefinition& definition : checks) {
    if (Applies(definition, name, roles)) out.push_back(definition.check);
  }
  return out;
}

// A linear search in file order. ParseConfig refuses repeated IDs, so at most one definition
// matches. The pointer stays valid only while `checks` is not changed.
const CheckDefinition* CoordinatorConfig::FindCheck(const model::Uuid& id) const {
  for (const CheckDefinition& definition : checks) {
    if (definition.check.id == id) return &definition;
  }
  return nullptr;
}

util::Status ParseConfig(std::string_view text, CoordinatorConfig* out) {
  json root;
  try {
    // A parse failure throws a library exception; it is turned into an error status here, so
    // nothing escapes to the caller.
    root = json::parse(text.begin(), text.end());
  } catch (const json::exception& e) {
    return util::Status::Error(std::string("not valid JSON: ") + e.what());
  }
  if (!root.is_object()) return util::Status::Error("the file must hold one JSON object");
  util::Status s =
      CheckMembers(root, {"refresh", "coordinators", "grant_retry", "checks", "access"}, "file");
  if (!s.ok()) return s;

  // Everything is built in this local config. `*out` is assigned only at the end, so any early
  // return leaves the caller's config as it was.
  CoordinatorConfig config;
  s = ReadAccess(root, &config.access);
  if (!s.ok()) return s;
  // Without "refresh" the default of 60 stays; a given value must lie in 1..kMaxRefreshSeconds.
  if (auto it = root.find("refresh"); it != root.end()) {
    int64_t refresh = 0;
    s = ReadInt(*it, "refresh", 1, kMaxRefreshSeconds, &refresh);
    if (!s.ok()) return s;
    config.refresh_seconds = static_cast<int>(refresh);
  }
  // "file" is the place prefix, so faults read "file.coordinators[0]: ...".
  s = ReadTextList(root, "coordinators", "file", &config.coordinators);
  if (!s.ok()) return s;
  if (auto it = root.find("grant_retry"); it != root.end()) {
    if (!it->is_boolean()) return util::Status::Error("grant_retry: must be true or false");
    config.grant_retry = it->get<bool>();
  }

  auto checks = root.find("checks");
  if (checks != root.end() && !checks->is_null()) {
    if (!checks->is_array()) return util::Status::Error("checks: must be a list of objects");
    // Maps each check ID to the index of its first appearance, so a repeat can name the earlier
    // entry. Two checks with the same name and no "id" derive the same ID and are refused here.
    std::map<model::Uuid, size_t> seen;
    for (size_t i = 0; i < checks->size(); ++i) {
      std::string where = fmt::format("checks[{}]", i);
      CheckDefinition definition;
      s = ReadCheck((*checks)[i], where, &definition);
      if (!s.ok()) return s;
      auto [at, fresh] = seen.emplace(definition.check.id, i);
      if (!fresh) {
        return util::Status::Error(fmt::format(
            "{}: ID {} repeats the one of checks[{}] (give each check its own name or \"id\")",
            where, definition.check.id.String(), at->second));
      }
      config.checks.push_back(std::move(definition));
    }
  }
  *out = std::move(config);
  return util::Status::OK();
}

// dump() of a single JSON string value gives it quoted and escaped, so any user or subject text
// reads back unchanged through ReadCredentials.
std::string FormatCredentialEntry(const Credential& credential, bool agent) {
  // Written member by member: the library's object would sort the keys.
  std::string out = R"({"user": )" + json(credential.user).dump() + R"(, "sha256": ")" +
                    HexDigest(credential.token_sha256) + "\"";
  if (agent) {
    out += credential.subject.has_value() ? R"(, "subject": )" + json(*credential.subject).dump()
                                          : std::string(R"(, "fleet": true)");
  }
  return out + "}";
}

util::Status LoadConfig(const std::string& path, CoordinatorConfig* out) {
  // The file is opened in binary mode and read whole into memory. A failed open reports the errno
  // text.
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return util::Status::Error(fmt::format("cannot open {}: {}", path, util::ErrnoText(errno)));
  }
  std::ostringstream text;
  text << in.rdbuf();
  // bad() signals a read error on the stream, as opposed to merely reaching the end of the file.
  if (in.bad()) return util::Status::Error(fmt::format("cannot read {}", path));
  CoordinatorConfig config;
  util::Status s = ParseConfig(text.str(), &config);
  if (!s.ok()) {
    // The whole text goes along with the message so that WithConfigPlace can add the fault's line
    // and column; the path is put in front.
    return util::Status::Error(
        fmt::format("{}: {}", path, WithConfigPlace(text.str(), s.message())));
  }
  // One timestamp serves both: config.loaded, and the Modified of every check. ParseConfig alone
  // leaves them unset.
  config.loaded = model::Time::Now();
  for (CheckDefinition& definition : config.checks) definition.check.modified = config.loaded;
  *out = std::move(config);
  return util::Status::OK();
}

// Hashes a fixed prefix and then the name, byte by byte. Each byte is XORed into the 128-bit
// state, which is then multiplied by kPrime; unsigned arithmetic wraps modulo 2^128.
model::Uuid DeriveCheckId(std::string_view name) {
  using u128 = unsigned __int128;
  const u128 kPrime = (static_cast<u128>(0x0000000001000000ULL) << 64) | 0x000000000000013BULL;
  u128 hash = (static_cast<u128>(0x6c62272e07bb0142ULL) << 64) | 0x62b821756295c58dULL;
  auto mix = [&](std::string_view text) {
    for (unsigned char c : text) {
      hash ^= c;
      hash *= kPrime;
    }
  };
  mix("taviro-check:");
  mix(name);
  // FNV leaves similar names with similar hashes; the finalizer spreads every input bit
  // over both halves so that IDs of related checks do not look alike.
  uint64_t high = static_cast<uint64_t>(hash >> 64);
  uint64_t low = static_cast<uint64_t>(hash);
  // The low half is mixed into the high half, and the new high half back into the low, so each
  // output half depends on all 128 bits of the hash.
  high = MixBits(high ^ MixBits(low));
  low = MixBits(low ^ high);
  model::Uuid id;
  // The bytes are laid out big-endian: the high half fills bytes 0..7 and the low half bytes
  // 8..15, each most significant byte first.
  for (int i = 0; i < 8; ++i) {
    id.bytes[i] = static_cast<uint8_t>(high >> (56 - 8 * i));
    id.bytes[8 + i] = static_cast<uint8_t>(low >> (56 - 8 * i));
  }
  id.bytes[6] = static_cast<uint8_t>((id.bytes[6] & 0x0F) | 0x80);  // version 8
  id.bytes[8] = static_cast<uint8_t>((id.bytes[8] & 0x3F) | 0x80);  // variant 10
  return id;
}

// The loop runs while start <= size, so the piece after the last comma, even an empty one, is
// examined; for "" it runs once on an empty piece and returns an empty list. Trace of "web, db
// ,,web": the pieces "web", " db ", "", "web" give web, then db after trimming, the empty piece is
// dropped, and the second web is a repeat.
std::vector<std::string> SplitRoles(std::string_view text) {
  std::vector<std::string> roles;
  size_t start = 0;
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    std::string_view role = text.substr(start, comma - start);
    while (!role.empty() && (role.front() == ' ' || role.front() == '\t')) role.remove_prefix(1);
    while (!role.empty() && (role.back() == ' ' || role.back() == '\t')) role.remove_suffix(1);
    // Repeats are found by a linear scan of the roles kept so far, which also keeps the first-seen
    // order.
    if (!role.empty() && std::find(roles.begin(), roles.end(), role) == roles.end()) {
      roles.emplace_back(role);
    }
    start = comma + 1;
  }
  return roles;
}

}  // namespace taviro::coordinator_server
