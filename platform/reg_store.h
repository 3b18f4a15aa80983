#pragma once
// A registry-style store of keys and text values, kept in an XML file ("reg.xml" in the
// working directory), written atomically when a key is closed.
#include <map>
#include <stdexcept>
#include <string>

class RegistryError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

constexpr unsigned KEY_READ_MASK = 0x20019;
constexpr unsigned KEY_WRITE_MASK = 0x20006;
constexpr const char* HKEY_CURRENT_USER = "HKEY_CURRENT_USER";

class RegStore {
 public:
  // file defaults to "reg.xml" in the current working directory.
  explicit RegStore(unsigned accessMask, std::string file = "reg.xml");
  ~RegStore();
  void setRootKey(const std::string& root);
  // Loads the file on first use (a missing file is an empty store). A file that is not
  // well-formed, or not laid out as this store writes it, throws RegistryError naming the
  // file and the problem.
  bool openKey(const std::string& path, bool create);
  // A missing value reads as ""; a value of another type than text throws RegistryError.
  std::string readString(const std::string& name);
  // Throws RegistryError when no key is open, the store was made for reading, or the text
  // holds a control character XML cannot keep.
  void writeString(const std::string& name, const std::string& value);
  void closeKey();  // writes the file when something was written
  const std::string& fileName() const { return file_; }
  // Moves a file the store refused aside to file + ".bad" (replacing an older one), so the
  // next run starts afresh and the user keeps the bad copy. False when it cannot be moved.
  static bool quarantine(const std::string& file);

 private:
  void load();
  void save();
  [[noreturn]] void fault(const std::string& problem) const;  // RegistryError naming the file
  unsigned mask_;
  std::string file_;
  std::string root_ = HKEY_CURRENT_USER;
  std::string key_;
  bool loaded_ = false;
  bool open_ = false;
  bool dirty_ = false;
  // full key path -> value name -> value
  std::map<std::string, std::map<std::string, std::string>> data_;
  // values of other types, kept as they were read: full key path -> name -> (type, text)
  std::map<std::string, std::map<std::string, std::pair<std::string, std::string>>> typed_;
};
