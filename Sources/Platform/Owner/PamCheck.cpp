/*
 * Looks up the login name behind the process's real user id and puts it, with the given password,
 * through one PAM transaction. The result stays unavailable when no name is found, then without a
 * code, or when pam_start fails, then with PAM's code. The conversation callback reads the
 * password through a pointer, so the string has to outlive the transaction.
 */
#include "Platform/Owner/PamCheck.hpp"

#include <cstdlib>
#include <cstring>
#include <pwd.h>
#include <security/pam_appl.h>
#include <unistd.h>
#include <vector>

namespace quorvane::platform {

namespace {
// Answers every hidden prompt with the password; anything else gets an empty answer.
int converse(int count, const pam_message** messages, pam_response** responses, void* data) {
    // PAM hands over between 1 and PAM_MAX_NUM_MSG messages; the bound also limits the allocation
    // below.
    if (count <= 0 || count > PAM_MAX_NUM_MSG) return PAM_CONV_ERR;
    auto* password = static_cast<const std::string*>(data);
    // PAM releases the array and its strings with free(), hence calloc and strdup. Zeroed entries
    // are the empty answers.
    auto* out =
        static_cast<pam_response*>(std::calloc(static_cast<std::size_t>(count), sizeof(pam_response)));
    if (!out) return PAM_BUF_ERR;
    for (int i = 0; i < count; ++i)
        if (messages[i]->msg_style == PAM_PROMPT_ECHO_OFF) out[i].resp = ::strdup(password->c_str());
    *responses = out;
    return PAM_SUCCESS;
}
} // namespace

std::optional<std::string> PamCheck::userName() {
    // sysconf answers -1 when the system names no limit; 16384 bytes are used then.
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found)
        return std::nullopt;
    // pw_name points into the local buffer, so the name is copied out.
    return std::string(found->pw_name);
}

PamCheck::Answer PamCheck::check(std::string password, const std::string& service) {
    Answer answer;
    auto user = userName();
    if (user) {
        pam_conv conversation{converse, &password};
        pam_handle_t* handle = nullptr;
        int status = pam_start(service.c_str(), user->c_str(), &conversation, &handle);
        if (status == PAM_SUCCESS) {
            status = pam_authenticate(handle, 0);
            // A right password is still refused when the account check fails, for instance for an
            // expired account.
            if (status == PAM_SUCCESS) status = pam_acct_mgmt(handle, 0);
            answer.result = status == PAM_SUCCESS ? Result::accepted : Result::refused;
            if (status != PAM_SUCCESS) answer.code = status;
            pam_end(handle, status);
        } else {
            answer.code = status;
        }
    }
    // The password leaves memory with this call.
    volatile char* p = password.data();
    for (std::size_t i = 0; i < password.size(); ++i)
        p[i] = 0;
    return answer;
}

} // namespace quorvane::platform
