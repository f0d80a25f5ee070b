// manage/xml_reader.h: reading the XML replies of the management files.
//
// Replies are read one element at a time: whatever comes before the first element (text,
// declarations, comments) is skipped and nothing after its end is read. Every element keeps
// its raw inner XML byte for byte (entity references undecoded, nested markup in place),
// which is what the callers hand on; texts and attribute values are also given decoded.
//
//   auto reply = xml::ReadElement(data, "wuqReply", xml::Mode::kLenient);
//   if (!reply) return reply.error();
//   std::string inner(reply->inner);
//
// Lenient mode recovers what a reply may get wrong: an end tag that does not match closes
// the open elements up to it, attribute values may be unquoted or missing, and entity
// references that are unknown or malformed are left as written. Strict mode refuses all of
// these. The end of input inside an element is an error in both modes.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace manage::xml {

enum class Mode { kStrict, kLenient };

struct Element {
  std::string name;  // local name (a "prefix:" is not part of it)
  std::vector<std::pair<std::string, std::string>> attrs;  // local name, decoded value
  std::string text;        // the decoded character data directly inside this element
  std::string_view inner;  // raw bytes between the start and the end tag; views the input
  std::vector<Element> children;

  // The last child with this local name (a repeated element: the last one counts), or null.
  const Element* Child(std::string_view child_name) const;
  // Follows a path of child names; null when a step is missing.
  const Element* Find(std::initializer_list<std::string_view> path) const;
  // The value of the last attribute with this local name, or nothing.
  std::optional<std::string_view> Attr(std::string_view attr_name) const;
};

// Reads the first element of `data`. The views in the result point into `data`, which must
// outlive them. Errors read as the decoding errors of the system: "EOF" (code kEOF) when there
// is no element at all, else "XML syntax error on line N: <what>" (code kUnexpectedEOF when
// <what> is "unexpected EOF": the input ended inside an element).
base::Result<Element> ReadFirstElement(std::string_view data, Mode mode);

// As ReadFirstElement, and the element must be named `expected`; otherwise the error
// "expected element type <expected> but have <name>".
base::Result<Element> ReadElement(std::string_view data, std::string_view expected, Mode mode);

// `text` made safe as XML character data or attribute value: & < > " ' and the control
// characters tab, line feed and carriage return become character references. Texts without
// them come back unchanged.
std::string EscapeText(std::string_view text);

}  // namespace manage::xml
