/*
 * Tests a small registry kept in an XML file, where keys are found by root and path and hold
 * named, typed values. A store is used in a fixed order: choose a root if needed, open a key, read
 * or write strings, close the key. The helpers build a new store for each read or write, so a
 * value has to pass through the file to be seen again. Other tests plant file text directly, or
 * inspect the raw bytes and the inode, to check error reports, preserved content and replacement
 * by rename.
 */
#include "platform/reg_store.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <QDir>
#include <QTemporaryDir>
#include <fstream>
#include <sstream>
#include <string>

namespace {

constexpr char kKey[] = "\\Software\\NorvaSystems\\Tavrix";

struct RegStoreTest : ::testing::Test {
  std::string file() const { return dir.filePath("reg.xml").toStdString(); }
  void put(const std::string& text) const { std::ofstream(file(), std::ios::binary) << text; }
  std::string contents() const {
    std::ifstream in(file(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Gives 0 when the file is missing. A changed number tells a file replaced by rename from one
  // rewritten in place, which contents alone cannot show.
  ino_t inode() const {
    struct stat st {};
    return ::stat(file().c_str(), &st) == 0 ? st.st_ino : 0;
  }
  void write(const std::string& name, const std::string& value) const {
    RegStore reg(KEY_WRITE_MASK, file());
    reg.setRootKey(HKEY_CURRENT_USER);
    ASSERT_TRUE(reg.openKey(kKey, true));
    reg.writeString(name, value);
    reg.closeKey();
  }
  // The marker "<no key>" keeps an absent key apart from an absent value, which gives an empty
  // string.
  std::string read(const std::string& name, const std::string& key = kKey) const {
    RegStore reg(KEY_READ_MASK, file());
    reg.setRootKey(HKEY_CURRENT_USER);
    if (!reg.openKey(key, false)) return "<no key>";
    return reg.readString(name);
  }
  QTemporaryDir dir;
};

}  // namespace

TEST_F(RegStoreTest, ValuesWrittenAreReadBackByTheNextStore) {
  {
    RegStore reg(KEY_WRITE_MASK, file());
    reg.setRootKey(HKEY_CURRENT_USER);
    ASSERT_TRUE(reg.openKey(kKey, true));
    reg.writeString("ComPort", "/dev/ttyUSB0");
    reg.writeString("UseNetwork", "True");
    reg.writeString("PCIP", "192.168.1.5");
    reg.writeString("Language", "GER");
    // XML parsers turn a literal carriage return into a newline, so this comes back intact only if
    // the store encodes the return when saving; the markup characters need escaping too.
    reg.writeString("Odd", "a<b & \"c\" > 'd' \xC3\xA9\t\n\r end");
    reg.closeKey();
  }
  EXPECT_EQ(read("ComPort"), "/dev/ttyUSB0");
  EXPECT_EQ(read("UseNetwork"), "True");
  EXPECT_EQ(read("PCIP"), "192.168.1.5");
  EXPECT_EQ(read("Language"), "GER");
  EXPECT_EQ(read("Odd"), "a<b & \"c\" > 'd' \xC3\xA9\t\n\r end");
  EXPECT_EQ(read("BoxIP"), "");  // a missing value reads as empty text
  EXPECT_NE(contents().find("<registry>"), std::string::npos);
  // Written again: the new text replaces the old.
  write("PCIP", "10.0.0.2");
  EXPECT_EQ(read("PCIP"), "10.0.0.2");
  EXPECT_EQ(read("ComPort"), "/dev/ttyUSB0");
}

TEST_F(RegStoreTest, AMissingKeyOpensOnlyWhenCreated) {
  RegStore reg(KEY_READ_MASK, file());
  EXPECT_FALSE(reg.openKey(kKey, false));  // no file at all
  EXPECT_FALSE(QFile::exists(QString::fromStdString(file())));

  write("ComPort", "/dev/ttyS0");
  EXPECT_EQ(read("ComPort", "\\Software\\Other"), "<no key>");
  EXPECT_EQ(read("ComPort", "\\Software\\NorvaSystems\\Tavrix\\"), "/dev/ttyS0");

  {
    RegStore w(KEY_WRITE_MASK, file());
    ASSERT_TRUE(w.openKey("\\Software\\Empty", true));
    w.closeKey();  // a created key is kept even without values
  }
  RegStore r(KEY_READ_MASK, file());
  EXPECT_TRUE(r.openKey("\\Software\\Empty", false));
  EXPECT_EQ(r.readString("x"), "");
}

TEST_F(RegStoreTest, SavingKeepsOtherKeysAndValuesOfOtherTypes) {
  // The same path stands under two roots, with the machine-wide key first, so a lookup that
  // ignored the root would change or read the wrong ComPort.
  put(R"(<?xml version="1.0"?>
<registry>
  <key root="HKEY_CURRENT_USER" path="\Software\Someone\Else">
    <value name="Colour" type="string">blue</value>
  </key>
  <key root="HKEY_LOCAL_MACHINE" path="\Software\NorvaSystems\Tavrix">
    <value name="ComPort" type="string">machine-wide</value>
  </key>
  <key root="HKEY_CURRENT_USER" path="\Software\NorvaSystems\Tavrix">
    <value name="Count" type="dword">42</value>
    <value name="BoxIP" type="string">192.168.1.20</value>
  </key>
</registry>
)");
  write("ComPort", "/dev/ttyS1");
  EXPECT_EQ(read("ComPort"), "/dev/ttyS1");
  EXPECT_EQ(read("BoxIP"), "192.168.1.20");
  EXPECT_EQ(read("Colour", "\\Software\\Someone\\Else"), "blue");
  RegStore machine(KEY_READ_MASK, file());
  machine.setRootKey("HKEY_LOCAL_MACHINE");
  ASSERT_TRUE(machine.openKey(kKey, false));
  EXPECT_EQ(machine.readString("ComPort"), "machine-wide");
  // readString raises for a value that is not text, so the dword is checked in the raw file.
  const std::string text = contents();
  EXPECT_NE(text.find(R"(<value name="Count" type="dword">42</value>)"), std::string::npos) << text;
}

TEST_F(RegStoreTest, ABadFileRaisesNamingTheFileAndTheProblem) {
  struct Case {
    const char* what;
    std::string text;
    const char* problem;
  };
  const Case cases[] = {
      {"truncated", "<registry><key path=\"\\Software\"><value name=\"A\">x", "not well-formed"},
      {"mismatched tags", "<registry><key path=\"\\S\"></value></registry>", "not well-formed"},
      {"not XML", "ComPort=/dev/ttyS0\n", "not well-formed"},
      {"empty", "", "not well-formed"},
      {"another document", "<settings/>", "not a settings file"},
      {"value without name", "<registry><key path=\"\\S\"><value>x</value></key></registry>",
       "without a name"},
  };
  for (const auto& c : cases) {
    put(c.text);
    // Construction stays outside the try block: a store over a bad file must build without
    // throwing, and openKey is what reports the problem, even with creation off.
    RegStore reg(KEY_READ_MASK, file());
    try {
      reg.openKey(kKey, false);
      ADD_FAILURE() << c.what << ": no RegistryError";
    } catch (const RegistryError& e) {
      const std::string msg = e.what();
      EXPECT_NE(msg.find(file()), std::string::npos) << c.what << ": " << msg;
      EXPECT_NE(msg.find(c.problem), std::string::npos) << c.what << ": " << msg;
    }
  }
}

TEST_F(RegStoreTest, AValueThatIsNotTextRaisesWhenRead) {
  put(R"(<registry><key root="HKEY_CURRENT_USER" path="\Software\NorvaSystems\Tavrix">
    <value name="UseNetwork" type="dword">1</value>
    <value name="PCIP" type="string">10.0.0.1</value>
  </key></registry>)");
  // No root is set, yet a key stored under HKEY_CURRENT_USER opens, so a store starts out with
  // that root.
  RegStore reg(KEY_READ_MASK, file());
  ASSERT_TRUE(reg.openKey(kKey, false));
  EXPECT_EQ(reg.readString("PCIP"), "10.0.0.1");
  try {
    reg.readString("UseNetwork");
    FAIL() << "no RegistryError";
  } catch (const RegistryError& e) {
    const std::string msg = e.what();
    EXPECT_NE(msg.find(file()), std::string::npos) << msg;
    EXPECT_NE(msg.find("UseNetwork"), std::string::npos) << msg;
  }
  // Writing text over it makes it a text value.
  write("UseNetwork", "False");
  EXPECT_EQ(read("UseNetwork"), "False");
}

TEST_F(RegStoreTest, WritesReplaceTheFileWholeAndOnlyWhenSomethingWasWritten) {
  write("ComPort", "/dev/ttyS0");
  const std::string before = contents();
  // The old file still exists while its replacement is being written, so the two cannot share an
  // inode number and a rename must show as a change.
  const ino_t first = inode();

  // Reading and closing writes nothing.
  EXPECT_EQ(read("ComPort"), "/dev/ttyS0");
  EXPECT_EQ(inode(), first);

  // A write goes to a new file renamed over the old one.
  write("ComPort", "/dev/ttyS2");
  EXPECT_NE(inode(), first);

  // A write that fails half-way (here: the file-size limit) leaves the old file as it was.
  const std::string kept = contents();
  // The limit covers every file this process writes. SIGXFSZ would by default kill the process;
  // ignored, it lets the write fail with an error. Only the soft limit drops to 64 bytes, so the
  // old value can be put back afterwards without privileges.
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  auto oldSig = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  small.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // The outcome is only recorded here and checked once the limit is restored, since test output
  // sent to a file would be cut short too.
  bool raised = false;
  std::string msg;
  try {
    RegStore reg(KEY_WRITE_MASK, file());
    reg.openKey(kKey, true);
    reg.writeString("BoxIP", std::string(4096, '1'));
    reg.closeKey();
  } catch (const RegistryError& e) {
    raised = true;
    msg = e.what();
  }
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, oldSig);
  EXPECT_TRUE(raised);
  EXPECT_NE(msg.find(file()), std::string::npos) << msg;
  EXPECT_EQ(contents(), kept);
  // The half-written temporary file must be gone as well, not just kept from replacing the old
  // one.
  EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files), QStringList{"reg.xml"});
  EXPECT_NE(before, kept);
}

TEST_F(RegStoreTest, WritingNeedsAStoreOpenedForWritingAndTextTheFileCanHold) {
  write("ComPort", "/dev/ttyS0");
  RegStore reg(KEY_READ_MASK, file());
  ASSERT_TRUE(reg.openKey(kKey, false));
  EXPECT_THROW(reg.writeString("ComPort", "x"), RegistryError);
  // This store may write but has no key open, the other reason for refusal.
  RegStore closed(KEY_WRITE_MASK, file());
  EXPECT_THROW(closed.writeString("ComPort", "x"), RegistryError);
  // A control character XML cannot hold is refused rather than spoiling the file.
  RegStore w(KEY_WRITE_MASK, file());
  ASSERT_TRUE(w.openKey(kKey, true));
  EXPECT_THROW(w.writeString("PCIP", "10.0.0.1\x01"), RegistryError);
  // Closing after the refusal must not save any trace of the rejected value, so PCIP still reads
  // as empty.
  w.closeKey();
  EXPECT_EQ(read("ComPort"), "/dev/ttyS0");
  EXPECT_EQ(read("PCIP"), "");
}

TEST_F(RegStoreTest, QuarantineMovesTheFileAsideReplacingAnOlderCopy) {
  put("<broken");
  std::ofstream(file() + ".bad") << "older";
  EXPECT_TRUE(RegStore::quarantine(file()));
  EXPECT_FALSE(QFile::exists(QString::fromStdString(file())));
  std::ifstream in(file() + ".bad");
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "<broken");
  EXPECT_FALSE(RegStore::quarantine(file()));  // nothing left to move
  // The next store starts afresh.
  write("ComPort", "/dev/ttyS3");
  EXPECT_EQ(read("ComPort"), "/dev/ttyS3");
}

// Run as root, the program must not take a user's settings file from the user.
TEST_F(RegStoreTest, SavingOverAUsersFileKeepsItsOwnerGroupAndMode) {
  if (::geteuid() != 0) GTEST_SKIP() << "handing a file to another user needs root";
  write("ComPort", "/dev/ttyS0");
  // chown takes plain numbers, so no account with these ids has to exist. A replacement created by
  // root would belong to root unless the save hands it over.
  ASSERT_EQ(::chown(file().c_str(), 12345, 23456), 0);
  ASSERT_EQ(::chmod(file().c_str(), 0640), 0);
  const ino_t first = inode();
  write("PCIP", "10.0.0.1");
  EXPECT_NE(inode(), first) << "still replaced whole";
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 12345u);
  EXPECT_EQ(st.st_gid, 23456u);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(read("ComPort"), "/dev/ttyS0");
  EXPECT_EQ(read("PCIP"), "10.0.0.1");
}
