#include "store/conninfo.h"

#include <gtest/gtest.h>

namespace parley {
namespace {

TEST(MaskedConninfoTest, HidesEverySecretAndKeepsTheRest) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case kCases[] = {
      // No secret: unchanged.
      {"", ""},
      {"host=/tmp port=5432 dbname=parley",
       "host=/tmp port=5432 dbname=parley"},
      {"postgresql:///chat?host=/run/postgresql",
       "postgresql:///chat?host=/run/postgresql"},
      {"postgresql://ann@db.example:5433/chat",
       "postgresql://ann@db.example:5433/chat"},
      {"passfile=/etc/pgpass user=ann", "passfile=/etc/pgpass user=ann"},
      {"user='pass word=x' password=y", "user='pass word=x' password=********"},
      // key=value, quoted or not, with blanks around "=", in any case.
      {"host=db password=s3cret dbname=chat",
       "host=db password=******** dbname=chat"},
      {"password = 's3 cr\\'et' user=ann", "password = ******** user=ann"},
      {"password=a\\ b user=ann", "password=******** user=ann"},
      {"password='' user=ann", "password=******** user=ann"},
      {"host=db PASSWORD=s3cret", "host=db PASSWORD=********"},
      {"host=db sslpassword=k3y sslkey=/k", "host=db sslpassword=******** sslkey=/k"},
      {"SslPassword = 'k 3y'", "SslPassword = ********"},
      // Text libpq would refuse: masked from the fault on.
      {"host=db password", "host=db ********"},
      {"host=db password='open", "host=db password=********"},
      {"host=db s3cret user=ann", "host=db ********"},
      // URIs: the whole user information when it holds ":", up to the last
      // "@" (a later "@" hides more, never less).
      {"postgresql://ann:s3cret@db/chat", "postgresql://********@db/chat"},
      {"postgresql://parley:S3/cr3t@host/db", "postgresql://********@host/db"},
      {"postgresql://parley:S3?cr3t@host/db", "postgresql://********@host/db"},
      {"postgres://ann:s3:cr@et@db/chat", "postgres://********@db/chat"},
      {"postgresql://ann:@db", "postgresql://********@db"},
      {"POSTGRESQL://ann:s3cret@db", "POSTGRESQL://********@db"},
      {"postgresql://ann@db:5433/chat?application_name=a@b",
       "postgresql://********@b"},
      // URI parameters, their names decoded and in any case.
      {"postgresql://db/chat?user=ann&password=s3cret&sslmode=require",
       "postgresql://db/chat?user=ann&password=********&sslmode=require"},
      {"postgresql://db?pass%77ord=s3cret", "postgresql://db?pass%77ord=********"},
      {"postgresql://h1,h2/chat?password=", "postgresql://h1,h2/chat?password=********"},
      {"postgresql://db/chat?sslpassword=k3y&PassWord=x",
       "postgresql://db/chat?sslpassword=********&PassWord=********"},
      // A dbname that is a connection string of its own.
      {"dbname=postgresql://ann:s3cret@db/chat host=x",
       "dbname=postgresql://********@db/chat host=x"},
      {"DBNAME=postgres://u:p@h", "DBNAME=postgres://********@h"},
      {"dbname='host=db password=s3cret' user=ann",
       "dbname='host=db password=********' user=ann"},
      {"dbname=password=s3cret", "dbname=password=********"},
      {"dbname=host=a\\ password=s3cret", "dbname='host=a password=********'"},
      {"postgresql://db/?dbname=postgresql%3A%2F%2Fann%3As3cret%40h%2Fchat",
       "postgresql://db/?dbname=postgresql://********@h/chat"},
      {"postgresql:///?dbname=host%3Ddb%20password%3Ds3cret",
       "postgresql:///?dbname=host=db password=********"},
      {"postgresql://db/password%3Ds3cret", "postgresql://db/password=********"},
      // Nested deeper than is followed: hidden whole.
      {"dbname=dbname=dbname=dbname=dbname=dbname=password=x",
       "dbname=dbname=dbname=dbname=dbname=********"},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(c.want, MaskedConninfo(c.in)) << c.in;
  }
}

}  // namespace
}  // namespace parley
