#pragma once
// Windows only (lock_win.cpp, safe_file_win.cpp): the process's user, whether an object is that
// user's own, a security descriptor that makes a new object private to the user, and the
// system's text for an error.
#include <windows.h>
// After windows.h:
#include <aclapi.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace varkel::win {

// The SID of the user the process runs as (its token's user); empty when it cannot be read.
inline const std::vector<unsigned char>& process_user_sid() {
  static const std::vector<unsigned char> sid = [] {
    std::vector<unsigned char> out;
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return out;
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> info(size);
    if (size != 0 && ::GetTokenInformation(token, TokenUser, info.data(), size, &size)) {
      const PSID user = reinterpret_cast<const TOKEN_USER*>(info.data())->User.Sid;
      if (::IsValidSid(user)) {
        const auto* bytes = static_cast<const unsigned char*>(user);
        out.assign(bytes, bytes + ::GetLengthSid(user));
      }
    }
    ::CloseHandle(token);
    return out;
  }();
  return sid;
}

// True when the object behind handle (opened with READ_CONTROL) is owned by the process's user.
inline bool owned_by_process_user(HANDLE handle, SE_OBJECT_TYPE type) {
  const std::vector<unsigned char>& user = process_user_sid();
  if (user.empty()) return false;
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (::GetSecurityInfo(handle, type, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr, &descriptor) !=
      ERROR_SUCCESS) {
    return false;
  }
  const bool ours =
      owner != nullptr && ::IsValidSid(owner) && ::EqualSid(owner, const_cast<unsigned char*>(user.data()));
  ::LocalFree(descriptor);
  return ours;
}

// Security attributes for a new file or named object that only the process's user may use: the
// user as its owner (also in an elevated process, whose objects would otherwise belong to the
// Administrators group), and one entry granting the user full access, nothing inherited from the
// directory. Where they cannot be built, attributes() is null: the system's defaults apply.
class PrivateSecurity {
 public:
  PrivateSecurity() {
    const std::vector<unsigned char>& user = process_user_sid();
    if (user.empty()) return;
    sid_ = user;
    const PSID sid = sid_.data();
    const DWORD acl_size = sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD) + ::GetLengthSid(sid);
    acl_.assign((acl_size + 3) & ~DWORD{3}, 0);
    auto* acl = reinterpret_cast<ACL*>(acl_.data());
    ok_ = ::InitializeAcl(acl, static_cast<DWORD>(acl_.size()), ACL_REVISION) &&
          ::AddAccessAllowedAce(acl, ACL_REVISION, GENERIC_ALL, sid) &&
          ::InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION) &&
          ::SetSecurityDescriptorOwner(&descriptor_, sid, FALSE) &&
          ::SetSecurityDescriptorDacl(&descriptor_, TRUE, acl, FALSE) &&
          ::SetSecurityDescriptorControl(&descriptor_, SE_DACL_PROTECTED, SE_DACL_PROTECTED);
    attributes_.nLength = sizeof attributes_;
    attributes_.lpSecurityDescriptor = &descriptor_;
    attributes_.bInheritHandle = FALSE;
  }
  PrivateSecurity(const PrivateSecurity&) = delete;
  PrivateSecurity& operator=(const PrivateSecurity&) = delete;

  SECURITY_ATTRIBUTES* attributes() { return ok_ ? &attributes_ : nullptr; }

 private:
  std::vector<unsigned char> sid_;
  std::vector<unsigned char> acl_;
  SECURITY_DESCRIPTOR descriptor_{};
  SECURITY_ATTRIBUTES attributes_{};
  bool ok_ = false;
};

// The system's text for an error code, without its closing period and line end ("The system
// cannot find the file specified"); "Windows error N" when the system has none.
inline std::string system_message(DWORD error) {
  char* text = nullptr;
  const DWORD length =
      ::FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, error, 0, reinterpret_cast<char*>(&text), 0, nullptr);
  std::string out = length != 0 && text != nullptr ? std::string(text, length) : std::string();
  if (text != nullptr) ::LocalFree(text);
  while (!out.empty() && (out.back() == '\r' || out.back() == '\n' || out.back() == ' ' || out.back() == '.')) {
    out.pop_back();
  }
  if (out.empty()) out = "Windows error " + std::to_string(error);
  return out;
}

// The text for a file operation's error: for the errors a file name meets most (not found,
// refused, already there, a full disk), the C library's text of the same error, as the other
// systems give it ("No such file or directory"), so that records read alike everywhere; for
// the rest the system's text.
inline std::string file_error_text(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
      return std::strerror(ENOENT);
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_WRITE_PROTECT:
      return std::strerror(EACCES);
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return std::strerror(EEXIST);
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return std::strerror(ENOSPC);
    case ERROR_FILENAME_EXCED_RANGE:
      return std::strerror(ENAMETOOLONG);
    default:
      return system_message(error);
  }
}

}  // namespace varkel::win
