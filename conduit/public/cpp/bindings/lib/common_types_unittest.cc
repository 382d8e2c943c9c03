/*
 * Tests the common wire records in two ways. The first test sends a time, a path, an open file and
 * an invalid file through one message, then validates the records and reads them back. The second
 * test checks that a read-only send of a file opened for writing stops the process. That send runs
 * in a child process, so the test can inspect the exit code.
 */
#include "conduit/public/cpp/bindings/lib/common_types.h"

#include <string>

#include "base/files/file.h"
#include "base/files/scoped_temp_dir.h"
#include "base/test/child_process_test.h"
#include "conduit/core/test/process_node.h"
#include "conduit/public/cpp/bindings/message.h"
#include "gtest/gtest.h"

namespace conduit::internal {
namespace {

// Writes each value, then checks that the written bytes validate and read
// back as the value.
TEST(CommonTypesTest, TimesPathsAndFilesRoundTrip) {
  core::test::EnsureProcessNode();
  base::ScopedTempDir dir;
  ASSERT_TRUE(dir.CreateUniqueTempDir());
  const base::FilePath file_path = dir.GetPath().AppendComponent(L"f.txt");
  base::File file(file_path, base::File::FLAG_CREATE_ALWAYS |
                                 base::File::FLAG_READ |
                                 base::File::FLAG_WRITE);
  ASSERT_TRUE(file.IsValid());

  Message message(1, 0, 0);
  // Any fixed internal value serves here; the test only compares it after the round trip.
  const base::Time time = base::Time::FromInternalValue(13'300'000'000'000'000);
  const size_t time_offset = SerializeTime(time, &message);
  const size_t path_offset =
      SerializeFilePath(base::FilePath(L"dir\\name.txt"), &message);
  const size_t file_offset = SerializeFile(std::move(file), false, &message);
  // An invalid file adds no handle, which the count of 1 below confirms.
  const size_t none_offset = SerializeFile(base::File(), false, &message);
  EXPECT_FALSE(file.IsValid());
  ASSERT_EQ(message.handles()->size(), 1u);

  // The records are validated in the order they were written, because the context claims data from
  // front to back.
  ValidationContext context = ValidationContext::ForMessage(
      &message, "test", ValidationContext::kPlain);
  const uint8_t* data = message.data();
  EXPECT_TRUE(ValidateTime(data + time_offset, &context));
  EXPECT_TRUE(ValidateFilePath(data + path_offset, &context));
  EXPECT_TRUE(ValidateFile(data + file_offset, &context));
  // The invalid file's record still validates, since it carries kInvalidHandleIndex.
  EXPECT_TRUE(ValidateFile(data + none_offset, &context));

  EXPECT_EQ(ReadTime(data + time_offset), time);
  EXPECT_EQ(ReadFilePath(data + path_offset).value(), L"dir\\name.txt");
  base::File read = ReadFile(data + file_offset, &message);
  EXPECT_TRUE(read.IsValid());
  EXPECT_FALSE(read.async());
  // Writing succeeds because the file was sent with read_only false, so the handle kept its write
  // access.
  EXPECT_EQ(read.Write(0, "abc", 3), 3);
  EXPECT_FALSE(ReadFile(data + none_offset, &message).IsValid());
}

// A file sent as read-only must not carry write rights to the peer.
TEST(CommonTypesTest, WritableFileSentAsReadOnlyChild) {
  // Runs only when started through RunChildTest, which passes the file path as the child argument.
  if (!base::test::IsChildRun()) GTEST_SKIP();
  core::test::EnsureProcessNode();
  base::File file(base::FilePath(base::test::ChildArgument()),
                  base::File::FLAG_OPEN_ALWAYS | base::File::FLAG_READ |
                      base::File::FLAG_WRITE);
  Message message(1, 0, 0);
  // Expected to stop the process at the rights check, since this handle was opened with
  // FLAG_WRITE.
  SerializeFile(std::move(file), true, &message);
}

TEST(CommonTypesTest, ReadOnlyFilesKeepTheirRightsNarrow) {
  core::test::EnsureProcessNode();
  base::ScopedTempDir dir;
  ASSERT_TRUE(dir.CreateUniqueTempDir());
  const base::FilePath path = dir.GetPath().AppendComponent(L"f.txt");
  {
    base::File create(path,
                      base::File::FLAG_CREATE_ALWAYS | base::File::FLAG_WRITE);
    ASSERT_TRUE(create.IsValid());
  }
  Message message(1, 0, 0);
  base::File read_only(path,
                       base::File::FLAG_OPEN_EXISTING | base::File::FLAG_READ);
  ASSERT_TRUE(read_only.IsValid());
  // A handle opened with FLAG_READ alone passes the check and is attached to the message.
  SerializeFile(std::move(read_only), true, &message);
  EXPECT_EQ(message.handles()->size(), 1u);

  const DWORD code = base::test::RunChildTest(
      "CommonTypesTest.WritableFileSentAsReadOnlyChild", path.value());
  // The child must fail, with a code that is neither zero nor 0xFFFFFFFF.
  EXPECT_NE(code, 0u);
  EXPECT_NE(code, 0xFFFFFFFFu);
}

}  // namespace
}  // namespace conduit::internal
