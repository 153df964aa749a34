// Message: one row of the message listing.
#ifndef PARLEY_STORE_MESSAGE_H_
#define PARLEY_STORE_MESSAGE_H_

#include <string>

namespace parley {

// One listed message. Fields are filled in listing column order (Id,
// SenderIp, Content, Timestamp, SenderUsername) up to the first NULL column;
// that field and every later one stay empty.
struct Message {
  std::string Id;              // decimal id
  std::string Content;         // the posted text
  std::string SenderIp;        // client address of the sender
  std::string SenderUsername;  // current name of that address, "" if none
  std::string Timestamp;       // UTC "YYYY-MM-DD HH:MM:SS"
};

}  // namespace parley

#endif  // PARLEY_STORE_MESSAGE_H_
