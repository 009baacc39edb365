// SharedText: an immutable text shared by reference count.
//
// Job texts (headers, the "alph" transactions blob of several kilobytes)
// are copied into every miner and into each miner's job map, up to 300
// jobs a miner. Copying a SharedText copies a pointer, never the bytes.
//
// Thread-safety: the text never changes after construction, so copies may
// be read from any number of threads at once. Assigning to one SharedText
// object while another thread reads that same object is a data race, as
// for any value type.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace msg {

class SharedText {
 public:
  SharedText() = default;
  SharedText(std::string s)  // NOLINT: implicit so records read like plain text
      : p_(s.empty() ? nullptr : std::make_shared<const std::string>(std::move(s))) {}
  SharedText(std::string_view s) : SharedText(std::string(s)) {}
  SharedText(const char* s) : SharedText(std::string(s ? s : "")) {}

  // The text; "" for an empty value. Valid as long as this object (or any
  // copy of it) is neither destroyed nor assigned.
  [[nodiscard]] const std::string& str() const { return p_ ? *p_ : Empty(); }
  [[nodiscard]] std::string_view view() const { return str(); }
  operator std::string_view() const { return str(); }  // NOLINT
  [[nodiscard]] size_t size() const { return p_ ? p_->size() : 0; }
  [[nodiscard]] bool empty() const { return size() == 0; }
  // Identity of the shared bytes: equal for copies of one text (null for
  // the empty text). While a copy is alive its identity is not reused.
  const void* id() const { return p_.get(); }

  friend bool operator==(const SharedText& a, const SharedText& b) { return a.view() == b.view(); }
  friend bool operator==(const SharedText& a, std::string_view b) { return a.view() == b; }
  friend bool operator==(const SharedText& a, const std::string& b) { return a.view() == b; }
  friend bool operator==(const SharedText& a, const char* b) { return a.view() == std::string_view(b); }

 private:
  [[nodiscard]] static const std::string& Empty() {
    static const std::string* e = new std::string();  // never destroyed
    return *e;
  }
  std::shared_ptr<const std::string> p_;
};

}  // namespace msg
