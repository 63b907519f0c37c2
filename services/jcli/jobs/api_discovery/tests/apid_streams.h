// Request streams for the tests, the fuzz seeds and the benchmark: a
// request described by its fields and its points, written as the analysis
// library writes it (version 17).
//
// A point is written as the elements of its stream form after the section
// name: a type name, then its key (Key types) or its decimal index (Array
// types); Simple types stand alone.  Points that share a beginning share
// entries, so
//   {"post", "json_doc", "json_obj", "user", "json_obj", "id"} = "7"
//   {"post", "json_doc", "json_obj", "user", "json_obj", "name"} = "x"
// make one JSON document with one object "user".
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "serializedrequest/serializedrequest.h"

namespace jorvane::apid::test {

struct StreamPoint {
  std::vector<std::string> point;  // section name first
  std::string value;
};

struct StreamRequest {
  std::string method = "GET";
  std::string status = "200";
  int64_t application_id = 7;
  std::string server_addr = std::string("\x0a\x00\x00\x05", 4);  // raw bytes; "" for none
  std::string server_port = "8080";                              // "" for none
  std::string remote_addr = std::string("\x0a\x00\x00\x09", 4);  // raw bytes; "" for none
  std::vector<std::string> path;                                 // segments
  std::optional<std::string> action_name, action_ext;
  std::vector<std::pair<std::string, std::string>> headers;           // upper-case name, value
  std::vector<std::pair<std::string, std::string>> response_headers;  // idem
  std::vector<StreamPoint> points;  // get, post, response_body points
  std::map<std::string, sreq::ValuePtr> tags;
  bool omit_status = false, omit_application_id = false;
};

namespace detail {

using namespace sreq;

struct Node {
  std::optional<std::string> name;
  std::optional<std::string> value;
  // type name -> children: Simple one child under "", Key by key, Array by index
  std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::shared_ptr<Node>>>>> types;

  std::map<std::pair<std::string, std::string>, std::shared_ptr<Node>> index;

  std::shared_ptr<Node>& child(const std::string& type, const std::string& key) {
    std::shared_ptr<Node>& slot = index[{type, key}];
    if (slot) return slot;
    slot = std::make_shared<Node>();
    for (auto& [t, kids] : types) {
      if (t != type) continue;
      kids.emplace_back(key, slot);
      return slot;
    }
    types.push_back({type, {{key, slot}}});
    return slot;
  }
};

inline ValuePtr part(std::optional<std::string> head, std::vector<ValuePtr> tail, ValuePtr types) {
  std::vector<ValuePtr> items{head ? MakeStr(*head) : MakeNil()};
  for (ValuePtr& v : tail) items.push_back(std::move(v));
  items.push_back(std::move(types));
  return MakeList(std::move(items));
}

inline ValuePtr encode_node(const Node& n) {
  std::vector<ValuePtr> types;
  for (const auto& [type, kids] : n.types) {
    const TypeInfo* row = TypeByName(type);
    if (!row) continue;
    types.push_back(MakeUint(row->ID));
    if (row->Format == TypeFormat::Simple) {
      types.push_back(encode_node(*kids.front().second));
    } else if (row->Format == TypeFormat::Key) {
      std::vector<ValuePtr> m;
      for (const auto& [k, kid] : kids) {
        kid->name = k;
        m.push_back(MakeStr(k));
        m.push_back(encode_node(*kid));
      }
      types.push_back(MakeMap(std::move(m)));
    } else {
      std::vector<ValuePtr> l;
      for (const auto& [k, kid] : kids) l.push_back(encode_node(*kid));
      types.push_back(MakeList(std::move(l)));
    }
  }
  std::vector<ValuePtr> name_tail;
  for (int k = 0; k < 7; k++) name_tail.push_back(MakeNil());
  name_tail.push_back(MakeList());
  std::vector<ValuePtr> value_tail{MakeUint(0), MakeFloat64(0), MakeFloat64(0), MakeUint(0), MakeUint(0),
                                   MakeNil(),   MakeNil(),      MakeList()};
  return MakeList({part(n.name, std::move(name_tail), MakeMap()),
                   part(n.value, std::move(value_tail), MakeMap(std::move(types)))});
}

inline ValuePtr keyed(const std::vector<std::pair<std::string, std::string>>& kv) {
  std::vector<ValuePtr> m;
  for (const auto& [k, v] : kv) {
    Node n;
    n.name = k;
    n.value = v;
    m.push_back(MakeStr(k));
    m.push_back(encode_node(n));
  }
  return MakeMap(std::move(m));
}

}  // namespace detail

inline std::string EncodeRequest(const StreamRequest& r) {
  using namespace sreq;
  using detail::Node;
  constexpr size_t kFields = 39;
  std::vector<ValuePtr> f(kFields);
  for (ValuePtr& v : f) v = MakeNil();
  f[kFieldMagic] = MakeUint(kMagic);
  f[kFieldVersion] = MakeUint(17);
  if (!r.omit_application_id) f[kFieldApplicationID] = MakeInt(r.application_id);
  if (!r.server_addr.empty()) f[kFieldServerAddr] = MakeStr(r.server_addr);
  if (!r.server_port.empty()) f[kFieldServerPort] = MakeStr(r.server_port);
  if (!r.remote_addr.empty()) f[kFieldRemoteAddr] = MakeStr(r.remote_addr);
  f[kFieldMethod] = MakeStr(r.method);
  if (!r.omit_status) f[kFieldResponseStatus] = MakeStr(r.status);
  std::vector<ValuePtr> path;
  for (const std::string& s : r.path) {
    Node n;
    n.value = s;
    path.push_back(detail::encode_node(n));
  }
  f[kFieldPath] = MakeList(std::move(path));
  if (r.action_name) {
    Node n;
    n.value = *r.action_name;
    f[kFieldActionName] = detail::encode_node(n);
  }
  if (r.action_ext) {
    Node n;
    n.value = *r.action_ext;
    f[kFieldActionExt] = detail::encode_node(n);
  }
  f[kFieldHeader] = detail::keyed(r.headers);
  f[kFieldResponseHeader] = detail::keyed(r.response_headers);

  // get: keyed by parameter name; post and response_body: one document.
  std::map<std::string, std::shared_ptr<Node>> get;
  std::vector<std::string> get_order;
  Node post, response;
  for (const StreamPoint& p : r.points) {
    if (p.point.empty()) continue;
    Node* n = nullptr;
    size_t i = 1;
    if (p.point[0] == "get") {
      if (p.point.size() < 2) continue;
      auto& slot = get[p.point[1]];
      if (!slot) {
        slot = std::make_shared<Node>();
        get_order.push_back(p.point[1]);
      }
      n = slot.get();
      i = 2;
    } else if (p.point[0] == "post") {
      n = &post;
    } else if (p.point[0] == "response_body") {
      n = &response;
    } else {
      continue;
    }
    while (i < p.point.size()) {
      const std::string& type = p.point[i];
      const TypeInfo* row = TypeByName(type);
      std::string key;
      if (row && row->Format != TypeFormat::Simple && i + 1 < p.point.size()) key = p.point[++i];
      n = n->child(type, key).get();
      i++;
    }
    n->value = p.value;
  }
  std::vector<ValuePtr> gm;
  for (const std::string& k : get_order) {
    get[k]->name = k;
    gm.push_back(MakeStr(k));
    gm.push_back(detail::encode_node(*get[k]));
  }
  f[kFieldGet] = MakeMap(std::move(gm));
  f[kFieldPost] = post.types.empty() && !post.value ? MakeMap() : MakeMap({MakeStr("body"), detail::encode_node(post)});
  f[kFieldResponseBody] =
      response.types.empty() && !response.value ? MakeMap() : MakeMap({MakeStr("body"), detail::encode_node(response)});
  std::vector<ValuePtr> tags;
  for (const auto& [k, v] : r.tags) {
    tags.push_back(MakeStr(k));
    tags.push_back(v);
  }
  f[kFieldTags] = MakeMap(std::move(tags));
  auto [bytes, err] = Encode(MakeList(std::move(f)));
  return bytes;
}

}  // namespace jorvane::apid::test
