/*
 * Checks a password for the account this process runs as, through PAM. check finds the user name,
 * starts a PAM transaction and passes a copy of the password to converse as its data pointer. PAM
 * calls converse during authentication, and the final status becomes the result.
 */
#include "Platform/Auth/PasswordCheck.hpp"

#include <cstdlib>
#include <cstring>
#include <pwd.h>
#include <security/pam_appl.h>
#include <unistd.h>
#include <vector>

namespace quorvane::platform {

namespace {

// Answers PAM's hidden prompts with the password; PAM frees what is returned.
int converse(int count, const pam_message** messages, pam_response** responses, void* data) {
    // PAM allows at most PAM_MAX_NUM_MSG messages per call; other counts are refused before
    // allocating.
    if (count <= 0 || count > PAM_MAX_NUM_MSG) return PAM_CONV_ERR;
    auto* answers =
        static_cast<pam_response*>(std::calloc(static_cast<std::size_t>(count), sizeof(pam_response)));
    if (!answers) return PAM_BUF_ERR;
    const auto* password = static_cast<const std::string*>(data);
    for (int i = 0; i < count; ++i) {
        // Other message styles keep the null reply that calloc gave them, so the password answers
        // only hidden prompts.
        if (messages[i]->msg_style == PAM_PROMPT_ECHO_OFF) answers[i].resp = ::strdup(password->c_str());
    }
    *responses = answers;
    return PAM_SUCCESS;
}

} // namespace

std::optional<std::string> PasswordCheck::userName() {
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found)
        return std::nullopt;
    return std::string(found->pw_name);
}

PasswordCheck::Result PasswordCheck::check(const std::string& password, const std::string& service) {
    const auto user = userName();
    if (!user) return {false, "this process's user has no account entry"};
    std::string secret = password;
    pam_conv conversation{converse, &secret};
    pam_handle_t* handle = nullptr;
    int status = ::pam_start(service.c_str(), user->c_str(), &conversation, &handle);
    if (status != PAM_SUCCESS) return {false, ::pam_strerror(handle, status)};
    status = ::pam_authenticate(handle, PAM_SILENT);
    // A correct password is not enough: an expired or barred account fails here.
    if (status == PAM_SUCCESS) status = ::pam_acct_mgmt(handle, PAM_SILENT);
    Result result{status == PAM_SUCCESS, status == PAM_SUCCESS ? "" : ::pam_strerror(handle, status),
                  status == PAM_AUTH_ERR || status == PAM_MAXTRIES};
    ::pam_end(handle, status);
    // The copy of the password does not outlive the check.
    std::fill(secret.begin(), secret.end(), '\0');
    return result;
}

} // namespace quorvane::platform
