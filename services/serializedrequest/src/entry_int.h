// Private pieces shared by the sources of the serialized-request library:
// the record behind an Entry, the request state, and the content parsers
// of value types and sections.
#ifndef SERIALIZEDREQUEST_ENTRY_INT_H
#define SERIALIZEDREQUEST_ENTRY_INT_H

#include "serializedrequest/serializedrequest.h"

namespace sreq {

struct Entry::Rec {
    Request r;
    Entry parent;
    sreq::Point point;
    ValuePtr data;
};

struct Request::State {
    ValuePtr root;  // the top-level list
};

namespace detail {

// Content parsers (parent may be no entry; parent_point is then empty).
Result<ParsedType> parseType(const Request& r, const Entry& parent, const TypeInfo& row,
                             const ValuePtr& content, const Point& parent_point);
Result<Entry> parseTypeWithKey(const Request& r, const Entry& parent, const TypeInfo& row,
                               const ValuePtr& content, const Point& parent_point,
                               const ValuePtr& key);
Result<Entry> parseSimpleType(const Request& r, const Entry& parent, std::string_view name,
                              const ValuePtr& content, const Point& parent_point);
// The entries of a key type; an empty content map gives an empty list.
Result<KeyedEntries> parseKeyType(const Request& r, const Entry& parent, std::string_view name,
                                  const ValuePtr& content, const Point& parent_point);
Result<Entry> parseKeyTypeWithKey(const Request& r, const Entry& parent, std::string_view name,
                                  const ValuePtr& key, const ValuePtr& content,
                                  const Point& parent_point);
Result<std::vector<Entry>> parseArrayType(const Request& r, const Entry& parent,
                                          std::string_view name, const ValuePtr& content,
                                          const Point& parent_point);
Result<Entry> parseArrayTypeWithIndex(const Request& r, const Entry& parent, std::string_view name,
                                      const ValuePtr& index, const ValuePtr& content,
                                      const Point& parent_point);

// The children of a parsed type in one list (entry, map members, list members).
void AppendChildren(const ParsedType& p, std::vector<Entry>* out);

}  // namespace detail
}  // namespace sreq

#endif
