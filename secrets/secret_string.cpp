/*
 * Keeps secret bytes in a heap buffer that is zeroed before it is freed. Buffers come from
 * allocate and go back through release, and moves hand them over whole, so m_data is null exactly
 * when m_size is 0.
 */
#include "secrets/secret_string.h"

#include <sodium.h>

#include <cstring>
#include <utility>

namespace tolvar::secrets {
namespace {

char* allocate(std::size_t size) {
  if (size == 0) return nullptr;
  // One byte more for the NUL: size 4 gives 5 bytes, and callers fill only the first 4.
  char* data = new char[size + 1];
  std::memset(data, 0, size + 1);
  return data;
}

}  // namespace

SecretString::SecretString(std::string_view text) : m_data(allocate(text.size())), m_size(text.size()) {
  if (m_size != 0) std::memcpy(m_data, text.data(), m_size);
}

SecretString SecretString::zeroed(std::size_t size) {
  SecretString s;
  s.m_data = allocate(size);
  s.m_size = size;
  return s;
}

SecretString SecretString::take(std::string& source) {
  // The copy must be complete before the source's bytes are zeroed.
  SecretString s(source);
  wipe(source);
  return s;
}

SecretString::SecretString(const SecretString& other) : SecretString(other.view()) {}

SecretString& SecretString::operator=(const SecretString& other) {
  // Builds the copy first and then moves it in, so a failed allocation leaves the old value
  // intact.
  if (this != &other) *this = SecretString(other);
  return *this;
}

SecretString::SecretString(SecretString&& other) noexcept
    : m_data(std::exchange(other.m_data, nullptr)), m_size(std::exchange(other.m_size, 0)) {}

SecretString& SecretString::operator=(SecretString&& other) noexcept {
  if (this != &other) {
    release();
    m_data = std::exchange(other.m_data, nullptr);
    m_size = std::exchange(other.m_size, 0);
  }
  return *this;
}

SecretString::~SecretString() {
  release();
}

void SecretString::release() {
  if (m_data != nullptr) {
    // A plain memset just before delete[] could be optimised away; sodium_memzero is not.
    sodium_memzero(m_data, m_size + 1);
    delete[] m_data;
  }
  m_data = nullptr;
  m_size = 0;
}

bool operator==(const SecretString& a, const SecretString& b) {
  // The lengths of keys are no secret; their bytes are.
  if (a.size() != b.size()) return false;
  // Empty strings have null buffers, so they are settled before the byte comparison.
  return a.empty() || sodium_memcmp(a.m_data, b.m_data, a.size()) == 0;
}

void wipe(std::string& text) {
  // data() reaches the whole buffer, the small-string one inside the object included.
  sodium_memzero(text.data(), text.capacity());
  text.clear();
}

}  // namespace tolvar::secrets
