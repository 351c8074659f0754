#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "platform/fs.h"

// A FIFO is listed as a file like any special file; opening it for reading must not wait for a
// writer, or a backup of a data directory holding one would hang for ever.
TEST(PosixFile, OpeningAFifoForReadingDoesNotBlock) {
  char tmpl[] = "/tmp/kuv-fifo-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  std::string fifo = std::string(tmpl) + "/pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto f = platform::File::open(fifo, platform::File::Mode::Read);
  ASSERT_TRUE(f.has_value()) << f.error().message();
  char buf[16];
  auto got = f->read(buf, sizeof buf);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, 0u);
  EXPECT_TRUE(f->close());
  ::unlink(fifo.c_str());
  ::rmdir(tmpl);
}
