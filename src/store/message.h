// Message: one row of the message listing, held (Message) or read in place
// (MessageView).
#ifndef PARLEY_STORE_MESSAGE_H_
#define PARLEY_STORE_MESSAGE_H_

#include <string>
#include <string_view>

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

// A listed message as the store reads it, filled as Message is. Borrows the
// store's buffers of the row: valid only until the visit it is passed to
// returns.
struct MessageView {
  std::string_view Id;
  std::string_view Content;
  std::string_view SenderIp;
  std::string_view SenderUsername;
  std::string_view Timestamp;
};

}  // namespace parley

#endif  // PARLEY_STORE_MESSAGE_H_
