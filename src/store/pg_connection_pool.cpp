#include "store/pg_connection_pool.h"

#include <poll.h>
#include <postgresql/libpq-fe.h>

#include <cstdint>
#include <cstdlib>
#include <utility>

namespace parley {

namespace {

// The server's notices (a table that already exists, ...) are of no use
// here, and libpq would print them on standard error.
void dropNotice(void*, const char*) {}

// Sets the lock time-out ($1, in ms) up to the end of the transaction.
constexpr const char* kSetLockTimeout =
    "SELECT set_config('lock_timeout', $1, true)";

// `text` on one line: each line break, with the blanks and tabs around it,
// becomes one blank; blanks at both ends go.
std::string oneLine(std::string_view text) {
  std::string line;
  bool pending_blank = false;
  for (char c : text) {
    if (c == '\n' || c == '\r') {
      while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) {
        line.pop_back();
      }
      pending_blank = !line.empty();
      continue;
    }
    if (pending_blank) {
      if (c == ' ' || c == '\t') continue;
      line.push_back(' ');
      pending_blank = false;
    }
    line.push_back(c);
  }
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) {
    line.pop_back();
  }
  return line;
}

// Whether an idle connection may be handed out. An idle connection has
// nothing to read unless the server ended the session (it sends the reason,
// then closes: a restart, an administrator's command, an idle time-out), so
// anything to read, looked at without waiting, drops it.
bool idleUsable(PGconn* conn) {
  if (PQstatus(conn) != CONNECTION_OK ||
      PQtransactionStatus(conn) != PQTRANS_IDLE) {
    return false;
  }
  pollfd fd{PQsocket(conn), POLLIN, 0};
  const int ready = poll(&fd, 1, 0);
  return ready == 0;
}

}  // namespace

std::string_view PgBytes(const PGresult* result, int row, int column) {
  return std::string_view(
      PQgetvalue(result, row, column),
      static_cast<std::size_t>(PQgetlength(result, row, column)));
}

std::int64_t PgInteger(const PGresult* result, int row, int column) {
  const std::string_view bytes = PgBytes(result, row, column);
  std::uint64_t value = 0;
  for (unsigned char c : bytes) value = value << 8 | c;
  // Big-endian, of 2, 4 or 8 bytes: extend the sign of the shorter ones.
  const std::size_t bits = bytes.size() * 8;
  if (bits > 0 && bits < 64 && (value >> (bits - 1) & 1) != 0) {
    value |= ~std::uint64_t{0} << bits;
  }
  return static_cast<std::int64_t>(value);
}

bool PgIntegerArray(std::string_view bytes, std::vector<std::int64_t>* values) {
  constexpr std::uint32_t kInt8Oid = 20;
  std::size_t at = 0;
  const auto take = [&bytes, &at](std::size_t n, std::uint64_t* value) {
    if (bytes.size() - at < n) return false;
    *value = 0;
    for (std::size_t i = 0; i < n; ++i) {
      *value = *value << 8 | static_cast<unsigned char>(bytes[at + i]);
    }
    at += n;
    return true;
  };
  std::uint64_t dims = 0, flags = 0, type = 0;
  values->clear();
  if (!take(4, &dims) || !take(4, &flags) || !take(4, &type)) return false;
  if (dims == 0) return at == bytes.size();
  std::uint64_t count = 0, lower = 0;
  if (dims != 1 || flags != 0 || type != kInt8Oid || !take(4, &count) ||
      !take(4, &lower) || count > bytes.size() / 12) {
    return false;
  }
  values->reserve(count);
  for (std::uint64_t i = 0; i < count; ++i) {
    std::uint64_t length = 0, value = 0;
    if (!take(4, &length) || length != 8 || !take(8, &value)) return false;
    values->push_back(static_cast<std::int64_t>(value));
  }
  return at == bytes.size();
}

std::string PgByteaArray(const std::vector<std::string>& elements) {
  constexpr std::uint32_t kByteaOid = 17;
  std::string array;
  const auto append32 = [&array](std::uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) {
      array.push_back(static_cast<char>(value >> shift & 0xff));
    }
  };
  append32(1);  // dimensions
  append32(0);  // no NULL element
  append32(kByteaOid);
  append32(static_cast<std::uint32_t>(elements.size()));
  append32(1);  // lower bound
  for (const std::string& element : elements) {
    append32(static_cast<std::uint32_t>(element.size()));
    array += element;
  }
  return array;
}

std::string PgFailureText(const PGconn* conn, const PGresult* result) {
  if (result != nullptr) {
    const char* primary = PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY);
    if (primary != nullptr && *primary != '\0') return oneLine(primary);
    const char* message = PQresultErrorMessage(result);
    if (message != nullptr && *message != '\0') return oneLine(message);
  }
  if (conn != nullptr) {
    std::string text = oneLine(PQerrorMessage(conn));
    if (!text.empty()) return text;
  }
  return result != nullptr ? PQresStatus(PQresultStatus(result))
                           : "out of memory";
}

PgConnectionPool::Connection::~Connection() {
  if (conn != nullptr) PQfinish(conn);
}

PGconn* PgConnectionPool::Handle::conn() const { return connection_->conn; }

std::optional<PgResult> PgConnectionPool::Handle::finish(
    PGresult* raw, std::string* failure) {
  PgResult result(raw);
  const ExecStatusType status =
      result != nullptr ? PQresultStatus(result.get()) : PGRES_FATAL_ERROR;
  if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) {
    return result;
  }
  *failure = PgFailureText(connection_->conn, result.get());
  return std::nullopt;
}

bool PgConnectionPool::Handle::pooled() const { return connection_->pooled; }

std::optional<PgResult> PgConnectionPool::Handle::Exec(
    const PgStatement& statement, std::initializer_list<PgParam> params,
    std::string* failure) {
  PGconn* const conn = connection_->conn;
  if (!connection_->pooled && !connection_->prepared.contains(statement.name)) {
    const std::string name(statement.name);
    const std::string sql(statement.sql);
    std::optional<PgResult> prepared =
        finish(PQprepare(conn, name.c_str(), sql.c_str(), 0, nullptr), failure);
    if (!prepared.has_value()) return std::nullopt;
    connection_->prepared.insert(statement.name);
  }
  constexpr std::size_t kMaxParams = 8;
  if (params.size() > kMaxParams) {
    *failure = "too many parameters";
    return std::nullopt;
  }
  const char* values[kMaxParams];
  int lengths[kMaxParams];
  int formats[kMaxParams];
  std::size_t n = 0;
  for (const PgParam& param : params) {
    // A null pointer binds NULL; the empty text needs a pointer of its own.
    values[n] = param.null ? nullptr
                           : (param.value.data() != nullptr ? param.value.data()
                                                            : "");
    lengths[n] = static_cast<int>(param.value.size());
    formats[n] = param.binary ? 1 : 0;
    ++n;
  }
  // Values in text format are read up to their terminating NUL: those are
  // the store's own decimal numbers, copied to end in one.
  std::string texts[kMaxParams];
  for (std::size_t i = 0; i < n; ++i) {
    if (formats[i] == 0 && values[i] != nullptr) {
      texts[i].assign(values[i], static_cast<std::size_t>(lengths[i]));
      values[i] = texts[i].c_str();
    }
  }
  if (connection_->pooled) return execPooled(statement.sql, n, values, lengths, formats, failure);
  const std::string name(statement.name);
  return finish(PQexecPrepared(conn, name.c_str(), static_cast<int>(n), values,
                               lengths, formats, 1),
                failure);
}

std::optional<PgResult> PgConnectionPool::Handle::execPooled(
    std::string_view sql, std::size_t n, const char* const* values,
    const int* lengths, const int* formats, std::string* failure) {
  PGconn* const conn = connection_->conn;
  const std::string text(sql);
  const int count = static_cast<int>(n);
  // Inside a transaction (an atomic section, whose first statement set the
  // lock time-out): the statement alone, unnamed.
  if (PQtransactionStatus(conn) != PQTRANS_IDLE) {
    return finish(PQexecParams(conn, text.c_str(), count, nullptr, values,
                               lengths, formats, 1),
                  failure);
  }
  // Else one pipeline, one transaction (up to its sync): the lock time-out
  // for this transaction alone, then the statement. A failure of either
  // skips the rest and rolls the transaction back at the sync.
  const char* const timeout[] = {connection_->lock_timeout.c_str()};
  if (PQenterPipelineMode(conn) != 1 ||
      PQsendQueryParams(conn, kSetLockTimeout, 1, nullptr, timeout, nullptr,
                        nullptr, 1) != 1 ||
      PQsendQueryParams(conn, text.c_str(), count, nullptr, values, lengths,
                        formats, 1) != 1 ||
      PQpipelineSync(conn) != 1) {
    *failure = PgFailureText(conn, nullptr);
    // Left in an unknown state: the pool drops it.
    connection_->broken = true;
    return std::nullopt;
  }
  std::optional<PgResult> outcome;
  std::string first_failure;
  // The set_config's result and the statement's, each followed by a null,
  // then the sync's.
  int answered = 0;
  for (int nulls = 0; nulls < 8;) {
    PgResult result(PQgetResult(conn));
    if (result == nullptr) {
      if (PQstatus(conn) != CONNECTION_OK) break;
      ++nulls;
      continue;
    }
    const ExecStatusType status = PQresultStatus(result.get());
    if (status == PGRES_PIPELINE_SYNC) break;
    const bool ok = status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
    if (ok && answered == 1) outcome = std::move(result);
    if (!ok && status != PGRES_PIPELINE_ABORTED && first_failure.empty()) {
      first_failure = PgFailureText(conn, result.get());
    }
    ++answered;
  }
  if (PQexitPipelineMode(conn) != 1) connection_->broken = true;
  if (outcome.has_value() && !connection_->broken) return outcome;
  *failure = !first_failure.empty() ? first_failure : PgFailureText(conn, nullptr);
  return std::nullopt;
}

std::optional<PgResult> PgConnectionPool::Handle::ExecText(
    std::string_view sql, std::string* failure) {
  PGconn* const conn = connection_->conn;
  // Through a pooler, a text that begins a transaction sets its lock
  // time-out first (it lasts up to that transaction's end, also when the
  // text turns it into an explicit one with BEGIN).
  const std::string text =
      connection_->pooled && PQtransactionStatus(conn) == PQTRANS_IDLE
          ? "SELECT set_config('lock_timeout', '" + connection_->lock_timeout +
                "', true);\n" + std::string(sql)
          : std::string(sql);
  // PQexec keeps only the last result; an earlier failure ends the text
  // there, and is then that last result.
  return finish(PQexec(conn, text.c_str()), failure);
}

PgConnectionPool::PgConnectionPool(std::string conninfo, Options options)
    : conninfo_(std::move(conninfo)),
      options_(options),
      connections_({.max_idle = options.max_idle,
                    .max_open = options.max_open,
                    .wait = options.wait},
                   [](const Connection& c) {
                     return !c.broken && PQstatus(c.conn) == CONNECTION_OK &&
                            PQtransactionStatus(c.conn) == PQTRANS_IDLE;
                   }) {}

PgConnectionPool::~PgConnectionPool() { Close(); }

PgConnectionPool::Handle PgConnectionPool::Acquire() {
  IdlePool<Connection>::Taken taken =
      connections_.Take([](Connection& c) { return idleUsable(c.conn); });
  if (taken.idle != nullptr) {
    return Handle(&connections_, std::move(taken.idle), std::string());
  }
  if (!taken.open) {
    return Handle(&connections_, nullptr,
                  "no database connection free within " +
                      std::to_string(options_.wait.count()) + " ms");
  }
  std::string failure;
  std::unique_ptr<Connection> connection = open(&failure);
  if (connection == nullptr) connections_.OpenFailed();
  return Handle(&connections_, std::move(connection), std::move(failure));
}

std::unique_ptr<PgConnectionPool::Connection> PgConnectionPool::open(
    std::string* failure) {
  auto connection = std::make_unique<Connection>();
  connection->lock_timeout = std::to_string(options_.wait.count());
  const std::string options = "-c lock_timeout=" + connection->lock_timeout;
  // Earlier keywords are defaults: those that the connection string (the
  // expanded dbname) sets win. A pooler that refuses "options" in the
  // startup packet is asked without them from then on.
  for (;;) {
    const bool with_options = !options_refused_.load(std::memory_order_relaxed);
    std::vector<const char*> keywords = {"connect_timeout", "application_name"};
    std::vector<const char*> values = {"5", "parley"};
    if (with_options) {
      keywords.push_back("options");
      values.push_back(options.c_str());
    }
    keywords.insert(keywords.end(), {"dbname", nullptr});
    values.insert(values.end(), {conninfo_.c_str(), nullptr});
    connection->conn = PQconnectdbParams(keywords.data(), values.data(), 1);
    if (connection->conn == nullptr) {
      *failure = "out of memory";
      return nullptr;
    }
    PQsetNoticeProcessor(connection->conn, dropNotice, nullptr);
    if (PQstatus(connection->conn) == CONNECTION_OK) break;
    *failure = PgFailureText(connection->conn, nullptr);
    if (!with_options ||
        failure->find("unsupported startup parameter") == std::string::npos) {
      return nullptr;
    }
    options_refused_.store(true, std::memory_order_relaxed);
    PQfinish(connection->conn);
    connection->conn = nullptr;
  }
  // A pooler answers for itself at the start: the process it names for a
  // cancel request is not the database's process that runs the statements.
  PgResult pid(PQexecParams(connection->conn, "SELECT pg_backend_pid()", 0,
                            nullptr, nullptr, nullptr, nullptr, 0));
  if (PQresultStatus(pid.get()) != PGRES_TUPLES_OK || PQntuples(pid.get()) != 1) {
    *failure = PgFailureText(connection->conn, pid.get());
    return nullptr;
  }
  connection->pooled =
      options_refused_.load(std::memory_order_relaxed) ||
      std::atoi(PQgetvalue(pid.get(), 0, 0)) != PQbackendPID(connection->conn);
  return connection;
}

}  // namespace parley
