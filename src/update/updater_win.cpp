// The self-update on Windows: Authenticode as the system's trust verification judges it, from
// the same publisher as the running executable, and the .bat run by cmd without a window.
#include "update/updater_platform.h"

#include <windows.h>

#include <softpub.h>
#include <wincrypt.h>
#include <wintrust.h>

#include <fstream>

namespace kc::update::platform {

namespace {

// The subject of the certificate that signed `file`, as X.500 text; empty when unsigned.
std::wstring signer_subject(const std::wstring& file) {
    DWORD encoding = 0, content = 0, format = 0;
    HCERTSTORE store = nullptr;
    HCRYPTMSG msg = nullptr;
    if (!CryptQueryObject(CERT_QUERY_OBJECT_FILE, file.c_str(),
                          CERT_QUERY_CONTENT_FLAG_PKCS7_SIGNED_EMBED, CERT_QUERY_FORMAT_FLAG_BINARY,
                          0, &encoding, &content, &format, &store, &msg, nullptr))
        return {};
    std::wstring subject;
    DWORD size = 0;
    if (CryptMsgGetParam(msg, CMSG_SIGNER_INFO_PARAM, 0, nullptr, &size) && size > 0) {
        std::vector<BYTE> buf(size);
        if (CryptMsgGetParam(msg, CMSG_SIGNER_INFO_PARAM, 0, buf.data(), &size)) {
            const auto* signer = reinterpret_cast<const CMSG_SIGNER_INFO*>(buf.data());
            CERT_INFO wanted{};
            wanted.Issuer = signer->Issuer;
            wanted.SerialNumber = signer->SerialNumber;
            PCCERT_CONTEXT cert =
                CertFindCertificateInStore(store, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0,
                                           CERT_FIND_SUBJECT_CERT, &wanted, nullptr);
            if (cert != nullptr) {
                const DWORD n = CertNameToStrW(X509_ASN_ENCODING, &cert->pCertInfo->Subject,
                                               CERT_X500_NAME_STR, nullptr, 0);
                if (n > 1) {
                    std::wstring text(n, L'\0');
                    CertNameToStrW(X509_ASN_ENCODING, &cert->pCertInfo->Subject,
                                   CERT_X500_NAME_STR, text.data(), n);
                    text.resize(n - 1);
                    subject = std::move(text);
                }
                CertFreeCertificateContext(cert);
            }
        }
    }
    CryptMsgClose(msg);
    CertCloseStore(store, 0);
    return subject;
}

// The whole chain, revocation included, with no dialogue.
bool trusted(const std::wstring& file) {
    WINTRUST_FILE_INFO info{};
    info.cbStruct = sizeof info;
    info.pcwszFilePath = file.c_str();
    WINTRUST_DATA data{};
    data.cbStruct = sizeof data;
    data.dwUIChoice = WTD_UI_NONE;
    data.fdwRevocationChecks = WTD_REVOKE_WHOLECHAIN;
    data.dwUnionChoice = WTD_CHOICE_FILE;
    data.pFile = &info;
    data.dwStateAction = WTD_STATEACTION_VERIFY;
    data.dwProvFlags = WTD_REVOCATION_CHECK_CHAIN;
    GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
    const LONG status = WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
    data.dwStateAction = WTD_STATEACTION_CLOSE;
    WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
    return status == ERROR_SUCCESS;
}

}  // namespace

std::string download_name(const std::string& version) {
    return "KestruneConnect-" + version + ".exe";
}

std::string cannot_verify(const Settings& s) {
    if (signer_subject(s.exe.wstring()).empty())
        return "l'eseguibile in uso non è firmato, nessun editore da riconoscere";
    return "";
}

std::string verify_download(net::HttpClient&, const std::string&,
                            const std::filesystem::path& file, const Settings& s) {
    if (!trusted(file.wstring())) return "firma Authenticode non valida";
    const std::wstring running = signer_subject(s.exe.wstring());
    if (running.empty() || signer_subject(file.wstring()) != running)
        return "firmato da un editore diverso da quello dell'eseguibile in uso";
    return "";
}

std::optional<std::filesystem::path> write_script(const std::filesystem::path& folder,
                                                  const std::filesystem::path& new_file,
                                                  const Settings& s, std::string& error) {
    const auto text = windows_script(s.pid, new_file, s.exe);
    if (!text) {
        error = "un percorso non ASCII non può stare nello script di update";
        return std::nullopt;
    }
    const auto script = folder / "kestrune_connect_update.bat";
    std::ofstream out(script, std::ios::binary | std::ios::trunc);
    out << *text;
    out.close();
    if (!out) {
        error = "scrittura di " + script.string() + " non riuscita";
        return std::nullopt;
    }
    return script;
}

std::filesystem::path running_executable() {
    std::wstring buf(32768, L'\0');
    const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    buf.resize(n);
    return std::filesystem::path(buf);
}

long process_id() { return static_cast<long>(GetCurrentProcessId()); }

}  // namespace kc::update::platform
