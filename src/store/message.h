// Message: one row of the message listing as the store reads it.
#ifndef PARLEY_STORE_MESSAGE_H_
#define PARLEY_STORE_MESSAGE_H_

#include <string_view>

namespace parley {

// One listed message. Fields are filled in listing column order (Id,
// SenderIp, Content, Timestamp, SenderUsername) up to the first NULL
// column; that field and every later one stay empty. Borrows the store's
// buffers of the row: valid only until the visit it is passed to returns.
struct Message {
  std::string_view Id;              // decimal id
  std::string_view Content;         // the posted text
  std::string_view SenderIp;        // client address of the sender
  std::string_view SenderUsername;  // current name of that address, "" if none
  std::string_view Timestamp;       // UTC "YYYY-MM-DD HH:MM:SS"
};

}  // namespace parley

#endif  // PARLEY_STORE_MESSAGE_H_
