// Archives sent in base64 chunks through kuv-extension-host, saved into the
// sandbox's Downloads.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "safari-extension/tests/extension_harness.hpp"
#include "support/test_data.hpp"

namespace {

using nlohmann::json;

// The seed fixes the bytes, so a failing run can be repeated with the same archive. They are
// random and not in ZIP format: these tests only compare bytes.
std::string randomArchive(std::size_t n, std::uint64_t seed) {
  std::mt19937_64 random(seed);
  return kuv::test::randomBytes(n, random);
}

// Sending this for an id that already has a staging file empties that file, so it also serves to
// start a transfer over.
json begin(const std::string& id) {
  return {{"action", "kuv-safari-zip-begin"}, {"transferId", id}};
}

// The offset is passed as JSON, not as an integer, so that tests can also send text, fractions,
// negative numbers and booleans.
json chunk(const std::string& id, std::string_view bytes, const json& offset) {
  return {{"action", "kuv-safari-zip-chunk"},
          {"transferId", id},
          {"data", kuv::test::base64Encode(bytes)},
          {"offset", offset}};
}

// A null argument leaves its key out of the message instead of sending a JSON null. That is how
// the cases without a size or a file name are made.
json finish(const std::string& id, const json& totalBytes, const json& filename = nullptr) {
  json message = {{"action", "kuv-safari-zip-finish"}, {"transferId", id}};
  if (!totalBytes.is_null()) {
    message["totalBytes"] = totalBytes;
  }
  if (!filename.is_null()) {
    message["filename"] = filename;
  }
  return message;
}

// The count is that of the one chunk, not the running total: 6000 bytes sent after 4000 are
// answered with 6000.
json written(std::size_t n) {
  return {{"ok", true}, {"written", n}};
}

// Helpers for whole transfers through a running host. The host answers each message before the
// next is sent, so every chunk's offset is already the size of the staging file.
class ZipTransfer : public kuv::test::ExtensionSandbox {
 protected:
  // Sends `bytes` as one transfer of chunks of at most `chunkSize` bytes.
  void sendTransfer(kuv::test::Subprocess& host, const std::string& id, const std::string& bytes,
                    std::size_t chunkSize) {
    ASSERT_EQ(exchange(host, begin(id)), json({{"ok", true}}));
    // The offset is the number of bytes sent so far. 300,001 bytes in chunks of 65,536 go out at
    // 0, 65,536, 131,072, 196,608 and 262,144, and substr cuts the last piece to 37,857. Empty
    // `bytes` sends a begin and no chunk.
    for (std::size_t at = 0; at < bytes.size(); at += chunkSize) {
      const auto piece = std::string_view(bytes).substr(at, chunkSize);
      ASSERT_EQ(exchange(host, chunk(id, piece, at)), written(piece.size()));
    }
  }

  // Fits only a file saved under the very name in the reply. When a number is added to avoid an
  // existing file, `filename` and `savedPath` differ and the reply has to be spelled out.
  json saved(const std::string& filename, std::size_t bytes) const {
    return {{"ok", true},
            {"filename", filename},
            {"savedPath", (downloads() / filename).string()},
            {"bytes", bytes}};
  }
};

TEST_F(ZipTransfer, ChunksBecomeOneArchiveInDownloads) {
  // 65,536 is not a multiple of three, so the base64 of a full chunk does not end on a three-byte
  // group and each chunk has to be decoded by itself.
  const std::string archive = randomArchive(300'001, 1);
  auto host = startHost();
  sendTransfer(*host, "t-1", archive, 65'536);
  EXPECT_EQ(filesUnder(stagingDir()), std::vector<std::string>{"t-1.part"});
  // The wished name contains a folder that the test has not made; the reply keeps it as part of
  // `filename`.
  EXPECT_EQ(exchange(*host, finish("t-1", archive.size(), "photos/KUV images.zip")),
            saved("photos/KUV images.zip", archive.size()));
  EXPECT_EQ(readFile(downloads() / "photos/KUV images.zip"), archive);
  EXPECT_TRUE(filesUnder(stagingDir()).empty());
  // The transfer is gone with its staging file.
  EXPECT_EQ(exchange(*host, finish("t-1", 0))["ok"], false);
  expectCleanEnd(*host);
}

// The second host knows nothing of the first but what is on disk, so the expected offset has to
// come from the staging file. Offset and total size go as text here, which counts like a number.
TEST_F(ZipTransfer, ATransferSpansSeveralProgramRuns) {
  const std::string archive = randomArchive(10'000, 2);
  {
    auto first = startHost();
    ASSERT_EQ(exchange(*first, begin("span")), json({{"ok", true}}));
    ASSERT_EQ(exchange(*first, chunk("span", std::string_view(archive).substr(0, 4000), 0)),
              written(4000));
    expectCleanEnd(*first);
  }
  auto second = startHost();
  ASSERT_EQ(exchange(*second, chunk("span", std::string_view(archive).substr(4000), "4000")),
            written(6000));
  EXPECT_EQ(exchange(*second, finish("span", std::to_string(archive.size()))),
            saved("KUV-images.zip", archive.size()));
  EXPECT_EQ(readFile(downloads() / "KUV-images.zip"), archive);
  expectCleanEnd(*second);
}

// Five bytes are staged, so 5 is the only offset that fits. Text that is not wholly a number is
// read as 0 ("5 " and "5,0"), and true as 1. "Zmdo" is "fgh" in base64; a space or newline in it
// refuses the chunk, as do missing data and an id with no usable character.
TEST_F(ZipTransfer, ARejectedChunkChangesNothingAndCanBeSentAgain) {
  auto host = startHost();
  ASSERT_EQ(exchange(*host, begin("o")), json({{"ok", true}}));
  ASSERT_EQ(exchange(*host, chunk("o", "abcde", 0)), written(5));
  struct Case {
    json message;
    json reply;
  };
  const std::vector<Case> rejected = {
      {chunk("o", "fgh", 0), failure("ZIP chunk offset mismatch (expected 5, got 0).")},
      {chunk("o", "fgh", 6), failure("ZIP chunk offset mismatch (expected 5, got 6).")},
      {chunk("o", "fgh", -5), failure("ZIP chunk offset mismatch (expected 5, got -5).")},
      {chunk("o", "fgh", "9223372036854775807"),
       failure("ZIP chunk offset mismatch (expected 5, got 9223372036854775807).")},
      {chunk("o", "fgh", "5 "), failure("ZIP chunk offset mismatch (expected 5, got 0).")},
      {chunk("o", "fgh", "5,0"), failure("ZIP chunk offset mismatch (expected 5, got 0).")},
      {chunk("o", "fgh", true), failure("ZIP chunk offset mismatch (expected 5, got 1).")},
      {json{{"action", "kuv-safari-zip-chunk"},
            {"transferId", "o"},
            {"data", "Zm do"},
            {"offset", 5}},
       failure("Invalid ZIP chunk.")},
      {json{{"action", "kuv-safari-zip-chunk"},
            {"transferId", "o"},
            {"data", "Zmdo\n"},
            {"offset", 5}},
       failure("Invalid ZIP chunk.")},
      {json{{"action", "kuv-safari-zip-chunk"}, {"transferId", "o"}, {"data", 12}, {"offset", 5}},
       failure("Invalid ZIP chunk.")},
      {json{{"action", "kuv-safari-zip-chunk"}, {"transferId", "o"}, {"offset", 5}},
       failure("Invalid ZIP chunk.")},
      {json{{"action", "kuv-safari-zip-chunk"},
            {"transferId", "?!"},
            {"data", "Zmdo"},
            {"offset", 5}},
       failure("Invalid ZIP chunk.")},
  };
  for (const auto& c : rejected) {
    EXPECT_EQ(exchange(*host, c.message), c.reply) << c.message.dump();
    // Checked after every case, because the next one again relies on exactly five staged bytes.
    EXPECT_EQ(readFile(stagingDir() / "o.part"), "abcde");
  }
  // A fraction is cut off, so 5.9 fits at 5 and the file grows to 8 bytes. The empty chunk then
  // fits at "+8" and adds nothing.
  EXPECT_EQ(exchange(*host, chunk("o", "fgh", 5.9)), written(3));
  EXPECT_EQ(exchange(*host, chunk("o", "", "+8")), written(0));
  EXPECT_EQ(readFile(stagingDir() / "o.part"), "abcdefgh");
  expectCleanEnd(*host);
}

// A size of 99 is compared with the 8 staged bytes and refused, and "8" is compared as a number. A
// missing size, zero, a negative one and a word that is no number all save without a comparison.
TEST_F(ZipTransfer, FinishComparesOnlyAPositiveSize) {
  auto host = startHost();
  struct Case {
    json totalBytes;
    bool saves;
  };
  const std::vector<Case> cases = {{99, false}, {"8", true}, {nullptr, true},
                                   {0, true},   {-3, true},  {"eight", true}};
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // Each case has its own id and file name, so no earlier archive can turn a saved name into a
    // numbered one.
    const std::string id = "size" + std::to_string(i);
    sendTransfer(*host, id, "abcdefgh", 8);
    const json reply = exchange(*host, finish(id, cases[i].totalBytes, id + ".zip"));
    if (cases[i].saves) {
      EXPECT_EQ(reply, saved(id + ".zip", 8)) << cases[i].totalBytes;
    } else {
      EXPECT_EQ(reply, failure("ZIP size verification failed (expected 99, got 8)."));
      // Kept for a finish with the right size.
      EXPECT_EQ(readFile(stagingDir() / (id + ".part")), "abcdefgh");
      EXPECT_EQ(exchange(*host, finish(id, 8, id + ".zip")), saved(id + ".zip", 8));
    }
  }
  expectCleanEnd(*host);
}

TEST_F(ZipTransfer, NamesStayInsideDownloadsAndNeverReplaceAFile) {
  writeFile(downloads() / "kept.zip", "the user's own file");
  struct Case {
    json wished;
    std::string filename;  // the safe name in the reply; empty: refused
    std::string saved;     // where the file went, under Downloads
  };
  // With its extension this name has 304 characters. The cut to 180 takes the extension too, and
  // none is put back.
  const std::string longName(300, 'n');
  // The order matters, since all cases share one Downloads folder: the second "noext" becomes
  // "noext (2)", and the third use of the default name gets (3). Dot segments drop out, a
  // backslash separates folders like a slash, and each of the seven forbidden characters in the
  // "q" case becomes one underscore.
  const std::vector<Case> cases = {
      {"../../x.zip", "x.zip", "x.zip"},
      {"a\\b:c.zip", "a/b_c.zip", "a/b_c.zip"},
      {"...", "", ""},
      {"/ / ./..", "", ""},
      {" .hidden. ", "hidden", "hidden"},
      {"q?%*|\"<>.zip", "q_______.zip", "q_______.zip"},
      {longName + ".zip", std::string(180, 'n'), std::string(180, 'n')},
      {"kept.zip", "kept.zip", "kept (2).zip"},
      {"noext", "noext", "noext"},
      {"noext", "noext", "noext (2)"},
      {nullptr, "KUV-images.zip", "KUV-images.zip"},
      {"", "KUV-images.zip", "KUV-images (2).zip"},
      {nullptr, "KUV-images.zip", "KUV-images (3).zip"},
      {"Fotos/Überblick 日本.zip", "Fotos/Überblick 日本.zip", "Fotos/Überblick 日本.zip"},
  };
  auto host = startHost();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    const std::string id = "n" + std::to_string(i);
    const std::string content = "zip bytes " + std::to_string(i);
    sendTransfer(*host, id, content, 64);
    const json reply = exchange(*host, finish(id, 0, c.wished));
    // The begin and the chunks were accepted, so a name is judged only at finish.
    if (c.filename.empty()) {
      EXPECT_EQ(reply, failure("Invalid ZIP filename.")) << c.wished;
      continue;
    }
    // `filename` is the cleaned name without the added number, while `savedPath` is where the file
    // really went: "kept.zip" against "kept (2).zip".
    EXPECT_EQ(reply, json({{"ok", true},
                           {"filename", c.filename},
                           {"savedPath", (downloads() / c.saved).string()},
                           {"bytes", content.size()}}))
        << c.wished;
    EXPECT_EQ(readFile(downloads() / c.saved), content);
  }
  EXPECT_EQ(readFile(downloads() / "kept.zip"), "the user's own file");
  expectCleanEnd(*host);
}

// The id becomes the staging file's name after other characters are dropped and the rest is cut to
// 96, so ids that reduce to the same name share one staging file. Accented letters are not
// normalized: the combining and the single-character form both stay as sent.
TEST_F(ZipTransfer, TransferIdsKeepLettersAndNumbersOfAnyScript) {
  struct Case {
    std::string id;
    std::string staging;  // empty: refused
  };
  const std::vector<Case> cases = {
      {"a b/c..d", "abcd"},
      {"Überweisung-2024_ß", "Überweisung-2024_ß"},
      {"写真-٣", "写真-٣"},
      {"e\u0301t\u00e9", "e\u0301t\u00e9"},  // a combining accent stays with its letter
      {"!?./\\ ", ""},
      {std::string(120, 'x'), std::string(96, 'x')},
      {std::string(1000, 'y') + "z", std::string(96, 'y')},
  };
  auto host = startHost();
  for (const auto& c : cases) {
    const json reply = exchange(*host, begin(c.id));
    if (c.staging.empty()) {
      EXPECT_EQ(reply, failure("Invalid ZIP transfer ID.")) << c.id;
      EXPECT_EQ(exchange(*host, finish(c.id, 0)), failure("Invalid ZIP transfer ID."));
      continue;
    }
    EXPECT_EQ(reply, json({{"ok", true}})) << c.id;
    EXPECT_TRUE(std::filesystem::exists(stagingDir() / (c.staging + ".part"))) << c.id;
    // Abort gets the id as sent, not the reduced one, and must arrive at the same staging file to
    // remove it.
    EXPECT_EQ(exchange(*host, {{"action", "kuv-safari-zip-abort"}, {"transferId", c.id}}),
              json({{"ok", true}}));
    EXPECT_FALSE(std::filesystem::exists(stagingDir() / (c.staging + ".part"))) << c.id;
  }
  expectCleanEnd(*host);
}

// An abort with nothing to remove still succeeds, even when its id is unusable, a number or left
// out, though a begin refuses an unusable id.
TEST_F(ZipTransfer, AbortAnswersOkForAnyIdAndBeginStartsOver) {
  auto host = startHost();
  for (const json& id : {json("unknown"), json("?!"), json(12), json(nullptr)}) {
    json message = {{"action", "kuv-safari-zip-abort"}};
    if (!id.is_null()) {
      message["transferId"] = id;
    }
    EXPECT_EQ(exchange(*host, message), json({{"ok", true}})) << id;
  }
  sendTransfer(*host, "again", "first try", 4);
  // The nine staged bytes of the first try are dropped, so the next chunk would have to start at 0
  // again.
  ASSERT_EQ(exchange(*host, begin("again")), json({{"ok", true}}));
  EXPECT_EQ(readFile(stagingDir() / "again.part"), "");
  expectCleanEnd(*host);
}

TEST_F(ZipTransfer, TheStagingFolderIsPrivate) {
  auto host = startHost();
  ASSERT_EQ(exchange(*host, begin("p")), json({{"ok", true}}));
  // The parent folder is held to the same rule as the staging folder. symlink_status does not
  // follow links, so a link in place of either would fail the type check, and the mask leaves only
  // the ordinary permission bits to compare.
  for (const auto& folder : {stagingDir(), stagingDir().parent_path()}) {
    const auto status = std::filesystem::symlink_status(folder);
    EXPECT_EQ(status.type(), std::filesystem::file_type::directory) << folder;
    EXPECT_EQ(status.permissions() & std::filesystem::perms::all, std::filesystem::perms::owner_all)
        << folder;
  }
  expectCleanEnd(*host);

  // A planted link instead of the folder is refused, not followed.
  std::filesystem::remove_all(stagingDir());
  // The link's target is a real folder, so following it would work; a refusal therefore comes from
  // the link itself.
  std::filesystem::create_directories(root() / "elsewhere");
  std::filesystem::create_directory_symlink(root() / "elsewhere", stagingDir());
  auto again = startHost();
  const json reply = exchange(*again, begin("p"));
  // Only the shape of the refusal is checked, not its wording. The empty target folder shows that
  // nothing was staged through the link.
  EXPECT_EQ(reply["ok"], false);
  EXPECT_TRUE(reply["error"].is_string());
  EXPECT_TRUE(filesUnder(root() / "elsewhere").empty());
  expectCleanEnd(*again);
}

}  // namespace
