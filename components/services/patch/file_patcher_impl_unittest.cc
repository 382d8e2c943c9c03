/*
 * Tests `FilePatcherImpl` on real files in a temp dir. `Apply` writes the old image and the patch,
 * opens a fresh output, makes one call with a reply that records its status and how often it ran,
 * and then destroys the patcher. The tests compare the status and the output bytes, and for zucc
 * they check that a failed apply leaves no output file behind.
 */
#include "components/services/patch/file_patcher_impl.h"

#include <cstdint>
#include <string>

#include "base/files/file.h"
#include "base/files/file_operations.h"
#include "base/files/file_util.h"
#include "base/files/scoped_temp_dir.h"
#include "base/functional/bind.h"
#include "components/zucc/test/patch_writer.h"
#include "gtest/gtest.h"
#include "puffdiff/src/patch_test_util.h"

namespace patch {
namespace {

using Bytes = std::vector<uint8_t>;

class FilePatcherImplTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(temp_.CreateUniqueTempDir()); }

  base::FilePath Write(const wchar_t* name, const Bytes& data) {
    const base::FilePath path = temp_.GetPath().AppendComponent(name);
    EXPECT_TRUE(base::WriteFile(path, data));
    return path;
  }

  static base::File Read(const base::FilePath& path) {
    return base::File(path,
                      base::File::FLAG_OPEN_EXISTING | base::File::FLAG_READ);
  }

  // Runs one request as the worker would and returns its status; the
  // output is opened the way the update engine opens it.
  int32_t Apply(bool puff, const Bytes& old_image, const Bytes& patch) {
    const base::FilePath old_path = Write(L"old", old_image);
    const base::FilePath patch_path = Write(L"patch", patch);
    output_ = temp_.GetPath().AppendComponent(L"new");
    // Clears the previous call's output, so `FLAG_CREATE_NEW` can succeed when a test calls
    // `Apply` again.
    base::DeleteFileOrEmptyDir(output_);
    // The zucc output gets share-delete and delete-on-close access, which `MarkDeleteOnClose`
    // needs before it can remove a failed output. The puffdiff output is simply created for
    // writing.
    base::File output(
        output_, puff ? base::File::FLAG_CREATE_ALWAYS | base::File::FLAG_WRITE
                      : base::File::FLAG_CREATE_NEW | base::File::FLAG_READ |
                            base::File::FLAG_WRITE |
                            base::File::FLAG_SHARE_DELETE |
                            base::File::FLAG_CAN_DELETE_ON_CLOSE);
    EXPECT_TRUE(output.IsValid());
    // Stays -100 if the reply never runs, so a missing reply cannot pass for a real status.
    int32_t status = -100;
    int replies = 0;
    auto reply = base::BindOnce(
        [](int32_t* status, int* replies, int32_t result) {
          *status = result;
          ++*replies;
        },
        &status, &replies);
    FilePatcherImpl patcher;
    if (puff) {
      patcher.PuffPatch(Read(old_path), Read(patch_path), std::move(output),
                        std::move(reply));
    } else {
      patcher.ZuccApply(Read(old_path), Read(patch_path), std::move(output),
                        std::move(reply));
    }
    // The reply must already have run exactly once when the call returns.
    EXPECT_EQ(replies, 1);
    return status;
  }

  Bytes Output() const {
    std::string text;
    if (!base::ReadFileToString(output_, &text)) return {};
    return Bytes(text.begin(), text.end());
  }

  base::ScopedTempDir temp_;
  base::FilePath output_;
};

TEST_F(FilePatcherImplTest, PuffPatchAnswersTheApplierStatus) {
  const puffdiff::test::Layout old_layout = puffdiff::test::OldLayout(4000);
  const puffdiff::test::Layout new_layout = puffdiff::test::NewLayout(4000);
  // Puffdiff answers 1 on success, and the output must equal the new layout's bytes.
  EXPECT_EQ(Apply(/*puff=*/true, old_layout.file,
                  puffdiff::test::MakePatch(old_layout, new_layout)),
            1);
  EXPECT_EQ(Output(), new_layout.file);

  Bytes not_puff = puffdiff::test::MakePatch(old_layout, new_layout);
  // Overwriting the first byte of a valid patch must give status 7, not success.
  not_puff[0] = 'X';
  EXPECT_EQ(Apply(/*puff=*/true, old_layout.file, not_puff), 7);
}

TEST_F(FilePatcherImplTest, ZuccApplyKeepsOnlyAVerifiedOutput) {
  const auto [old_image, new_image, patch] =
      zucc::test::MakeInsertionPatch(puffdiff::test::TextLike(5000, 1));
  // Zucc answers 0 on success, and the output is kept.
  EXPECT_EQ(Apply(/*puff=*/false, old_image, patch), 0);
  EXPECT_EQ(Output(), new_image);

  // A patch that cannot be read fails, and the output goes with it.
  EXPECT_NE(Apply(/*puff=*/false, old_image, Bytes{'n', 'o', 'p', 'e'}), 0);
  // The apply failed and the output was marked for deletion, so it is gone once its handle closes.
  EXPECT_FALSE(base::PathExists(output_));
  // So does a patch made for another old file.
  const Bytes other = puffdiff::test::TextLike(5000, 2);
  // A well-formed patch applied to the wrong old image is also rejected, and its output is
  // removed.
  EXPECT_NE(Apply(/*puff=*/false, other, patch), 0);
  EXPECT_FALSE(base::PathExists(output_));
}

}  // namespace
}  // namespace patch
