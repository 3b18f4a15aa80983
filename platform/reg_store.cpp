#include "platform/reg_store.h"

#include <QFile>
#include <QXmlStreamReader>
#include <QXmlStreamWriter>
#include <cstdio>

#include "platform/replace_file.h"

// The file's layout, our own:
//   <registry>
//     <key root="HKEY_CURRENT_USER" path="\Software\NorvaSystems\Tavrix">
//       <value name="ComPort" type="string">/dev/ttyS0</value>
//     </key>
//   </registry>
// Values of other types (written by someone else) are kept as they are.

namespace {

constexpr unsigned kKeySetValue = 0x0002;
constexpr unsigned kKeyCreateSubKey = 0x0004;
constexpr char kRootTag[] = "registry";
constexpr char kKeyTag[] = "key";
constexpr char kValueTag[] = "value";
constexpr char kStringType[] = "string";

// "\Software\X\" and "Software\X" name the same key.
std::string normalizePath(const std::string& path) {
  std::string p = path;
  while (!p.empty() && p.back() == '\\') p.pop_back();
  if (p.empty() || p.front() != '\\') p.insert(p.begin(), '\\');
  return p;
}

// The map key of a key: its root, then its path (which begins with the first "\").
std::string fullKey(const std::string& root, const std::string& path) { return root + path; }
std::string rootOf(const std::string& key) { return key.substr(0, key.find('\\')); }
std::string pathOf(const std::string& key) { return key.substr(key.find('\\')); }

}  // namespace

RegStore::RegStore(unsigned accessMask, std::string file)
    : mask_(accessMask), file_(std::move(file)) {}

RegStore::~RegStore() {
  if (!open_ || !dirty_) return;
  try {
    save();
  } catch (...) {
    // A destructor must not throw; closeKey is where a failed write is reported.
  }
}

void RegStore::setRootKey(const std::string& root) { root_ = root; }

void RegStore::fault(const std::string& problem) const {
  throw RegistryError(file_ + ": " + problem);
}

void RegStore::load() {
  if (loaded_) return;
  data_.clear();
  typed_.clear();
  QFile f(QString::fromStdString(file_));
  if (!f.exists()) {  // no file yet: an empty store
    loaded_ = true;
    return;
  }
  if (!f.open(QIODevice::ReadOnly)) fault("cannot be read: " + f.errorString().toStdString());

  QXmlStreamReader xml(&f);
  auto where = [&xml]() {
    return " (line " + std::to_string(xml.lineNumber()) + ", column " +
           std::to_string(xml.columnNumber()) + ")";
  };
  bool sawRoot = false;
  std::string key;  // full key of the <key> being read, "" outside one
  while (!xml.atEnd()) {
    const auto token = xml.readNext();
    if (token == QXmlStreamReader::Invalid) break;
    if (token == QXmlStreamReader::EndElement && xml.name() == QLatin1String(kKeyTag)) key.clear();
    if (token != QXmlStreamReader::StartElement) continue;
    const std::string tag = xml.name().toString().toStdString();
    const auto attrs = xml.attributes();
    if (!sawRoot) {
      if (tag != kRootTag) fault("not a settings file: root element <" + tag + ">" + where());
      sawRoot = true;
    } else if (tag == kKeyTag && key.empty()) {
      if (!attrs.hasAttribute("path")) fault("<key> without a path" + where());
      const std::string root = attrs.hasAttribute("root")
                                   ? attrs.value("root").toString().toStdString()
                                   : std::string(HKEY_CURRENT_USER);
      const std::string path = normalizePath(attrs.value("path").toString().toStdString());
      if (root.empty() || root.find('\\') != std::string::npos)
        fault("<key> with a bad root \"" + root + "\"" + where());
      key = fullKey(root, path);
      data_[key];
    } else if (tag == kValueTag && !key.empty()) {
      if (!attrs.hasAttribute("name")) fault("<value> without a name" + where());
      const std::string name = attrs.value("name").toString().toStdString();
      const std::string type = attrs.hasAttribute("type")
                                   ? attrs.value("type").toString().toStdString()
                                   : std::string(kStringType);
      const std::string text = xml.readElementText().toStdString();
      if (xml.hasError()) break;
      if (type == kStringType)
        data_[key][name] = text;
      else
        typed_[key][name] = {type, text};
      continue;
    } else {
      fault("unexpected element <" + tag + ">" + where());
    }
  }
  if (xml.hasError())
    fault("not well-formed XML" + where() + ": " + xml.errorString().toStdString());
  if (!sawRoot) fault("not a settings file: no <registry> element");
  loaded_ = true;
}

bool RegStore::openKey(const std::string& path, bool create) {
  closeKey();
  load();
  const std::string p = normalizePath(path);
  const std::string k = fullKey(root_, p);
  if (data_.find(k) == data_.end() && typed_.find(k) == typed_.end()) {
    if (!create || !(mask_ & kKeyCreateSubKey)) return false;
    data_[k];
    dirty_ = true;  // a created key is written even when it gets no value
  }
  key_ = k;
  open_ = true;
  return true;
}

std::string RegStore::readString(const std::string& name) {
  if (!open_) return {};
  const auto t = typed_.find(key_);
  if (t != typed_.end()) {
    const auto v = t->second.find(name);
    if (v != t->second.end())
      fault("value \"" + name + "\" of key \"" + pathOf(key_) + "\" is of type \"" +
            v->second.first + "\", not a string");
  }
  const auto& values = data_[key_];
  const auto v = values.find(name);
  return v == values.end() ? std::string() : v->second;
}

void RegStore::writeString(const std::string& name, const std::string& value) {
  if (!open_) fault("no key is open for writing \"" + name + "\"");
  if (!(mask_ & kKeySetValue)) fault("opened for reading only, cannot write \"" + name + "\"");
  // XML cannot hold these at all; refusing here keeps the file readable for the next run.
  for (unsigned char c : name + value)
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r')
      fault("value \"" + name + "\" holds a control character that the file cannot keep");
  auto t = typed_.find(key_);
  if (t != typed_.end()) t->second.erase(name);
  data_[key_][name] = value;
  dirty_ = true;
}

void RegStore::closeKey() {
  if (!open_) return;
  const bool write = dirty_;
  open_ = false;
  dirty_ = false;
  key_.clear();
  if (write) save();
}

void RegStore::save() {
  QByteArray bytes;
  QXmlStreamWriter xml(&bytes);
  xml.setAutoFormatting(true);
  xml.writeStartDocument();
  xml.writeStartElement(kRootTag);
  std::map<std::string, bool> keys;
  for (const auto& [k, _] : data_) keys[k] = true;
  for (const auto& [k, _] : typed_) keys[k] = true;
  for (const auto& [k, _] : keys) {
    xml.writeStartElement(kKeyTag);
    xml.writeAttribute("root", QString::fromStdString(rootOf(k)));
    xml.writeAttribute("path", QString::fromStdString(pathOf(k)));
    std::map<std::string, std::pair<std::string, std::string>> all;
    if (auto d = data_.find(k); d != data_.end())
      for (const auto& [n, v] : d->second) all[n] = {kStringType, v};
    if (auto t = typed_.find(k); t != typed_.end())
      for (const auto& [n, tv] : t->second) all[n] = tv;
    for (const auto& [n, tv] : all) {
      xml.writeStartElement(kValueTag);
      xml.writeAttribute("name", QString::fromStdString(n));
      xml.writeAttribute("type", QString::fromStdString(tv.first));
      // A CR written as it is would come back as LF; as a character reference it stays CR.
      size_t from = 0;
      for (size_t cr; (cr = tv.second.find('\r', from)) != std::string::npos; from = cr + 1) {
        xml.writeCharacters(QString::fromStdString(tv.second.substr(from, cr - from)));
        xml.writeEntityReference("#13");
      }
      xml.writeCharacters(QString::fromStdString(tv.second.substr(from)));
      xml.writeEndElement();
    }
    xml.writeEndElement();
  }
  xml.writeEndElement();
  xml.writeEndDocument();

  // Written whole into a temporary file and renamed over the old one, so a crash or a full
  // disk never leaves a half-written file; a user's file stays the user's.
  const std::string why = ReplaceFile(file_, bytes.constData(), static_cast<size_t>(bytes.size()));
  if (!why.empty()) fault("cannot be written: " + why);
}

bool RegStore::quarantine(const std::string& file) {
  // rename(2) replaces an older bad copy in one step, and leaves it alone on failure.
  return std::rename(file.c_str(), (file + ".bad").c_str()) == 0;
}
