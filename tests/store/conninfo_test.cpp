/*
 * Checks, over a table of inputs and exact outputs, that masking a PostgreSQL connection string
 * hides passwords in the key=value and the URI form and leaves the other text as written.
 */
#include "store/conninfo.h"

#include <gtest/gtest.h>

namespace parley {
namespace {

TEST(MaskedConninfoTest, HidesEveryPasswordAndKeepsTheRest) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case kCases[] = {
      // No password: unchanged.
      {"", ""},
      {"host=/tmp port=5432 dbname=parley",
       "host=/tmp port=5432 dbname=parley"},
      {"postgresql:///chat?host=/run/postgresql",
       "postgresql:///chat?host=/run/postgresql"},
      {"postgresql://ann@db.example:5433/chat",
       "postgresql://ann@db.example:5433/chat"},
      // key=value, quoted or not, with blanks around "=".
      {"host=db password=s3cret dbname=chat",
       "host=db password=******** dbname=chat"},
      {"password = 's3 cr\\'et' user=ann", "password = ******** user=ann"},
      {"password=a\\ b user=ann", "password=******** user=ann"},
      {"password='' user=ann", "password=******** user=ann"},
      {"passfile=/etc/pgpass user=ann", "passfile=/etc/pgpass user=ann"},
      {"user='pass word=x' password=y", "user='pass word=x' password=********"},
      // Text libpq would refuse: masked from the fault on.
      {"host=db password", "host=db ********"},
      {"host=db password='open", "host=db password=********"},
      {"host=db s3cret user=ann", "host=db ********"},
      // URIs: the user information and the password parameter.
      {"postgresql://ann:s3cret@db/chat", "postgresql://ann:********@db/chat"},
      {"postgres://ann:s3:cr@et@db/chat", "postgres://ann:********@et@db/chat"},
      {"postgresql://ann:@db", "postgresql://ann:********@db"},
      {"postgresql://db/chat?user=ann&password=s3cret&sslmode=require",
       "postgresql://db/chat?user=ann&password=********&sslmode=require"},
      {"postgresql://db?pass%77ord=s3cret", "postgresql://db?pass%77ord=********"},
      {"postgresql://h1,h2/chat?password=", "postgresql://h1,h2/chat?password=********"},
  };
  for (const Case& c : kCases) {
    // The input is added to the failure text, as a mismatch alone shows just the two outputs.
    EXPECT_EQ(c.want, MaskedConninfo(c.in)) << c.in;
  }
}

}  // namespace
}  // namespace parley
