// The plain serialised form of a list file: size-tagged little-endian values.
//
//   bool    tag 1 (32-bit), then one byte 0 or 1
//   int     tag 4 (32-bit), then the signed 32-bit value
//   string  32-bit length, then that many bytes (no terminator)
//   element string Name, string ID
//   strings int count, then that many strings
//
// File: "XELVersion", "0.0.1", Version, LastUpdateTime, int relying-party
// count, the relying-party records; when that count is 0 instead: int ID
// count (2147483647 written for an empty ID map and read as 0), the ID
// records. A file holds one kind of record, never both.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "relyingparty/relying_party.h"

namespace xel::relyingparty {

inline constexpr std::string_view kListFormatTag = "XELVersion";
inline constexpr std::string_view kListFormatVersion = "0.0.1";
// Written as the ID count when the ID map is empty; read as 0.
inline constexpr std::int32_t kEmptyIdListCount = 2147483647;

enum class ListReadStatus {
  Complete,      // every value the layout asks for was read
  NotAList,      // the first string is not "XELVersion": nothing was read
  WrongVersion,  // the format version is not "0.0.1": nothing was read
  Truncated,     // the data ended (or a length ran past its end) before the layout did
};

struct ListReadResult {
  ListReadStatus status = ListReadStatus::Complete;
  std::size_t consumed = 0;  // bytes read; less than the input when data follows the list
};

// Reads the plain form into `list`, which the caller passes empty. A bool or
// int whose tag is wrong keeps its previous value and only the tag is read.
// Reading stops at the end of the data: values not reached keep their
// defaults and a record cut short is kept when its Domain was read, so a
// short or hostile file can neither overrun the data nor make the reader
// loop or allocate more than the data's own size.
ListReadResult ReadRelyingPartyList(std::string_view bytes, XELRelyingPartyList* list);

// Writes the plain form: the relying-party records when there are any,
// otherwise a relying-party count of 0 and the ID records.
std::string WriteRelyingPartyList(const XELRelyingPartyList& list);

const char* ListReadStatusText(ListReadStatus status);

}  // namespace xel::relyingparty
