#pragma once
// SecretString: the one type that holds an API key, a passphrase or key material in memory.
//
// Its bytes live in a heap buffer of their own that is overwritten with zeros whenever the string lets
// it go: on destruction, on assignment and when moved from. There is no small-string buffer inside the
// object that could keep bytes behind, copies are whole new buffers, and nothing prints it. A plain
// std::string that held a secret is wiped with wipe() before it goes.

#include <cstddef>
#include <string>
#include <string_view>

namespace tolvar::secrets {

class SecretString {
 public:
  SecretString() = default;
  /// A copy of `text`; the caller's copy stays the caller's to wipe.
  explicit SecretString(std::string_view text);
  /// `size` zero bytes, to be filled through data() (a derived key, a decrypted text).
  static SecretString zeroed(std::size_t size);
  /// The text of `source`, which is wiped: for a secret that arrives in a plain string.
  static SecretString take(std::string& source);

  SecretString(const SecretString& other);
  SecretString& operator=(const SecretString& other);
  SecretString(SecretString&& other) noexcept;
  SecretString& operator=(SecretString&& other) noexcept;
  ~SecretString();

  /// The bytes; valid until the string changes or goes.
  std::string_view view() const { return {m_data != nullptr ? m_data : "", m_size}; }
  /// The bytes followed by a NUL.
  const char* c_str() const { return m_data != nullptr ? m_data : ""; }
  const unsigned char* bytes() const { return reinterpret_cast<const unsigned char*>(c_str()); }
  /// The bytes to fill; null for an empty string.
  unsigned char* data() { return reinterpret_cast<unsigned char*>(m_data); }
  std::size_t size() const { return m_size; }
  bool empty() const { return m_size == 0; }

  /// Equal bytes, compared in a time that does not tell where they differ.
  friend bool operator==(const SecretString& a, const SecretString& b);

 private:
  void release();

  char* m_data = nullptr;  // m_size bytes and a NUL, or null when empty
  std::size_t m_size = 0;
};

/// Overwrites the whole allocation of `text` with zeros (not only its size) and empties it.
void wipe(std::string& text);

}  // namespace tolvar::secrets
