// The GraphQL parser (see apid_graphql.h).
#include "apid_graphql.h"

#include <map>
#include <optional>

#include "apid_numbers.h"

namespace jorvane::apid::graphql {
namespace {

// Turns the points of one GraphQL request into entries keyed by operation type and top-level
// field. ParseRequest takes payload points first: parse_entry_header finds the field,
// edit_request_point classifies and trims the point, and alias names go into RequestTables. The
// response pass needs those tables to map aliases back to real fields, and the header pass comes
// last because it copies its points into each entry that exists by then. The tables live for one
// call, so a Parser carries nothing between requests.
enum class Kind { Field, Argument, TopAlias, NestedAlias, Skipped };

struct Marker {
  EntryHeader header;
  size_t m = 0;  // index of "gql"
};

constexpr size_t kOperation = 1, kName = 2, kHash = 3, kField = 4, kOwn = 5;

std::optional<Marker> parse_entry_header(const Point& p) {
  size_t m = 0;
  while (m < p.size() && p[m] != "gql") m++;
  // Passing this check makes m+1 to m+4 readable, so the lines below index operation, hash and
  // field without testing again.
  if (m == p.size() || p.size() <= m + kField) return std::nullopt;
  const std::string& op = p[m + kOperation];
  if (op != "gql_query" && op != "gql_mutation" && op != "gql_subscription") return std::nullopt;
  if (p[m + kHash] != "hash" || p[m + kField].empty()) return std::nullopt;
  return Marker{{EntryType::GQL, op.substr(4), p[m + kField]}, m};
}

// Kind of a payload point, and the point trimmed as its kind wants.
Kind edit_request_point(Point& p, size_t m) {
  const size_t s = m + kOwn;
  if (p.size() <= s) return Kind::Field;
  // A list position right after the field goes first, so that an argument behind it lands on index
  // s and the next test sees it.
  if (p[s] == "array_all") p.erase(p.begin() + static_cast<ptrdiff_t>(s));
  const bool argument = p.size() > s && p[s] == "gql_arg";
  if (!argument && p.back() == "array_all") p.pop_back();
  Kind candidate = argument ? Kind::Argument : Kind::Field;
  // A name just after "hash" is a field, so a nested field that is itself called "gql_alias" is
  // not taken for an alias.
  if (p.size() >= 2 && p.back() == "gql_alias" && p[p.size() - 2] != "hash") candidate = Kind::TopAlias;
  // The first deciding element wins. With an own part of hash, name, gql_alias the loop meets
  // "hash" and turns the top alias candidate into a nested one; a lone gql_alias stays a top
  // alias.
  for (size_t i = s; i < p.size(); i++) {
    const std::string& e = p[i];
    if (e == "hash" && candidate == Kind::TopAlias) return Kind::NestedAlias;
    if (e == "gql_dir") {
      // The directive and all behind it are cut, so the point counts for the field it is attached
      // to.
      p.resize(i);
      return Kind::Field;
    }
    if (e == "gql_var" || e == "gql_type" || e == "gql_inline" || e == "gql_spread" || e == "gql_fragment")
      return Kind::Skipped;
  }
  return candidate;
}

bool strict_prefix(const Point& a, const Point& b) {
  if (a.size() >= b.size()) return false;
  for (size_t i = 0; i < a.size(); i++)
    if (a[i] != b[i]) return false;
  return true;
}

// Alias path of a nested alias: the names at m+6, m+8, ... before the last
// element, the last of them replaced by the alias, a leading empty name
// left out, joined with "#".  Gives (path, replaced field name).
std::pair<std::string, std::string> extract_field_alias_path(const Point& p, size_t m, const std::string& alias) {
  std::vector<std::string> parts;
  // Step 2 jumps over the "hash" before each name. For hash, address, hash, city, gql_alias with
  // alias "town" the parts are address and city, giving path "address#town" and field "city".
  for (size_t i = m + kOwn + 1; i + 1 < p.size(); i += 2) parts.push_back(p[i]);
  if (parts.empty()) return {alias, ""};
  std::string field = parts.back();
  parts.back() = alias;
  std::string path;
  for (size_t k = 0; k < parts.size(); k++) {
    if (k == 0 && parts[k].empty()) continue;
    if (!path.empty()) path += "#";
    path += parts[k];
  }
  return {path, field};
}

using FieldAliases = std::map<std::string, std::string>;  // alias path -> field name

struct RequestTables {
  std::map<std::string, std::string> top_aliases;       // alias -> entry id
  std::map<std::string, FieldAliases> field_aliases;    // entry id -> aliases
  std::map<std::string, EntryHeader> entries;           // entry id -> header
};

// Compares with the last point only, so folding a parent into its deeper child relies on the two
// arriving next to each other. Equal points are not strict prefixes, and both stay.
void add_point(EntryPoints& list, EntryPoint p) {
  if (!list.empty()) {
    if (strict_prefix(p.point, list.back().point)) return;
    if (strict_prefix(list.back().point, p.point)) {
      list.back() = std::move(p);
      return;
    }
  }
  list.push_back(std::move(p));
}

}  // namespace

std::pair<std::string, bool> GqlFieldType(std::string_view v) {
  if (v.empty()) return {"", true};
  for (std::string_view b : {"TRUE", "True", "true", "FALSE", "False", "false"})
    if (v == b) return {"Boolean", false};
  if (ParseIntLiteral(v, 32)) return {"Int", false};
  if (ParseFloatText(v, 64)) return {"Float", false};
  return {"String", false};
}

Parser::Parser(ParserTypes types, std::array<std::string, 5> prefix) : types_(std::move(types)), prefix_(std::move(prefix)) {}

EntryType Parser::EntryTypeByPoint(const Point& point) const {
  return parse_entry_header(point) ? EntryType::GQL : EntryType::Unknown;
}

svc::Result<ParsedRequest> Parser::ParseRequest(const RequestInfo& info) const {
  ParsedRequest r{info.Header, {}, {}};
  RequestTables t;
  for (const std::string& type : types_.Payloads) {
    auto it = info.PointsByType.find(type);
    if (it == info.PointsByType.end()) continue;
    for (const EntryPoint& in : it->second) {
      std::optional<Marker> mk = parse_entry_header(in.point);
      if (!mk) continue;
      EntryPoint p = in;
      // The operation name is blanked so that a field gives the same point whatever the client
      // called its operation.
      p.point[mk->m + kName].clear();
      Kind kind = edit_request_point(p.point, mk->m);
      if (kind == Kind::Skipped) continue;
      const std::string& id = mk->header.ID;
      if (kind == Kind::TopAlias) {
        t.top_aliases[p.Value] = id;
        continue;
      }
      if (kind == Kind::NestedAlias) {
        auto [path, field] = extract_field_alias_path(p.point, mk->m, p.Value);
        t.field_aliases[id][path] = field;
        p.point.pop_back();
        // The value was the alias text, not data; once it is empty, GqlFieldType gives no type and
        // sets the skip flag.
        p.Value.clear();
        if (!p.point.empty() && p.point.back() == "array_all") p.point.pop_back();
      }
      std::tie(p.FieldType, p.SkipPII) = GqlFieldType(p.Value);
      t.entries[id] = mk->header;
      add_point(r.Entries[mk->header], std::move(p));
    }
  }
  if (!r.Entries.empty()) {
    auto it = info.PointsByType.find(types_.Response);
    if (it != info.PointsByType.end()) {
      for (const EntryPoint& in : it->second) {
        if (in.point.size() <= prefix_.size()) continue;
        bool prefix_ok = true;
        for (size_t k = 0; k < prefix_.size(); k++) prefix_ok = prefix_ok && in.point[k] == prefix_[k];
        if (!prefix_ok) continue;
        EntryPoint p = in;
        std::string key = p.point[prefix_.size()];
        if (auto a = t.top_aliases.find(key); a != t.top_aliases.end()) {
          key = a->second;
          p.point[prefix_.size()] = key;
        }
        auto e = t.entries.find(key);
        // A response field that no payload point introduced is dropped, so the push below always
        // finds an existing entry.
        if (e == t.entries.end()) continue;
        std::tie(p.FieldType, p.SkipPII) = GqlFieldType(p.Value);
        if (auto fa = t.field_aliases.find(key); fa != t.field_aliases.end() && !fa->second.empty()) {
          std::string path;
          // Starts past the field and the element after it. With "address#town" mapped to "city",
          // address extends the path, then town matches and is rewritten to city. The path goes on
          // with the real name because stored alias paths use real parent names.
          for (size_t i = prefix_.size() + 2; i < p.point.size(); i++) {
            std::string& el = p.point[i];
            if (el == "json_obj" || el == "json_array_all") continue;
            std::string candidate = path.empty() ? el : path + "#" + el;
            if (auto f = fa->second.find(candidate); f != fa->second.end()) {
              el = f->second;
              path = path.empty() ? el : path + "#" + el;
            } else {
              path = std::move(candidate);
            }
          }
        }
        r.Entries[e->second].push_back(std::move(p));
      }
    }
  }
  for (const std::string& type : types_.Headers) {
    auto it = info.PointsByType.find(type);
    if (it == info.PointsByType.end()) continue;
    for (auto& [header, list] : r.Entries) {
      for (const EntryPoint& in : it->second) {
        EntryPoint p = in;
        std::tie(p.FieldType, p.SkipPII) = GqlFieldType(p.Value);
        list.push_back(std::move(p));
      }
    }
  }
  if (r.Entries.empty()) return svc::Error("unsupported protocol");
  return r;
}

}  // namespace jorvane::apid::graphql
