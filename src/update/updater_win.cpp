// The self-update on Windows: Authenticode as the system's trust verification judges it, from
// the same publisher (signing key) as the running executable, and the .bat run by cmd without a
// window.
#include "update/updater_platform.h"

#include "base/config.h"

#include <windows.h>

#include <softpub.h>
#include <wincrypt.h>
#include <wintrust.h>

#include <fstream>

namespace kc::update::platform {

namespace {

// What identifies the publisher of `file`: the public key of the certificate that signed it
// (its algorithm and key bytes); empty when unsigned. A subject is only a name: any trusted
// code-signing certificate may bear the same one, with another key.
std::string signer_key(const std::wstring& file) {
    DWORD encoding = 0, content = 0, format = 0;
    HCERTSTORE store = nullptr;
    HCRYPTMSG msg = nullptr;
    if (!CryptQueryObject(CERT_QUERY_OBJECT_FILE, file.c_str(),
                          CERT_QUERY_CONTENT_FLAG_PKCS7_SIGNED_EMBED, CERT_QUERY_FORMAT_FLAG_BINARY,
                          0, &encoding, &content, &format, &store, &msg, nullptr))
        return {};
    std::string key;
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
                const CERT_PUBLIC_KEY_INFO& info = cert->pCertInfo->SubjectPublicKeyInfo;
                if (info.PublicKey.cbData > 0) {
                    key = info.Algorithm.pszObjId ? info.Algorithm.pszObjId : "";
                    key += '|';
                    key.append(reinterpret_cast<const char*>(info.PublicKey.pbData),
                               info.PublicKey.cbData);
                }
                CertFreeCertificateContext(cert);
            }
        }
    }
    CryptMsgClose(msg);
    CertCloseStore(store, 0);
    return key;
}

// The whole chain, revocation included, with no dialogue.
LONG trust(const std::wstring& file) {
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
    return status;
}

}  // namespace

std::string download_name(const std::string& version) {
    return "KestruneConnect-" + version + ".exe";
}

std::string cannot_verify(const Settings& s) {
    if (signer_key(s.exe.wstring()).empty())
        return "l'eseguibile in uso non è firmato, nessun editore da riconoscere";
    return "";
}

std::string verify_download(net::HttpClient&, const std::string&, const std::filesystem::path& file,
                            const Settings& s, bool& lasting) {
    lasting = false;
    const LONG status = trust(file.wstring());
    // A plant network that lets only the service out cannot reach the certificate authority's
    // revocation lists: said as such (and not downloaded again that day), never trusted.
    if (status == CERT_E_REVOCATION_FAILURE || status == CRYPT_E_REVOCATION_OFFLINE ||
        status == CRYPT_E_NO_REVOCATION_CHECK) {
        lasting = true;
        return "revoca del certificato non verificabile (liste di revoca non raggiungibili)";
    }
    if (status != ERROR_SUCCESS) return "firma Authenticode non valida";
    const std::string running = signer_key(s.exe.wstring());
    if (running.empty() || signer_key(file.wstring()) != running)
        return "firmato con una chiave diversa da quella dell'eseguibile in uso";
    return "";
}

std::string script_blocker(const std::filesystem::path& new_file, const Settings& s) {
    if (!windows_script(s.pid, new_file, s.exe))
        return "un percorso non ASCII non può stare nello script di update (" +
               config::utf8_text(new_file.parent_path()) + ")";
    return "";
}

bool stage(const std::filesystem::path& new_file, const Settings& s, std::string& error) {
    // Written through to the disk beside the executable before this process ends: the script
    // then only renames it over the old one.
    const auto staged = staged_beside(s.exe);
    const HANDLE in = CreateFileW(new_file.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (in == INVALID_HANDLE_VALUE) {
        error = "download non leggibile, errore " + std::to_string(GetLastError());
        return false;
    }
    const HANDLE out = CreateFileW(staged.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                   FILE_ATTRIBUTE_NORMAL | FILE_FLAG_WRITE_THROUGH, nullptr);
    if (out == INVALID_HANDLE_VALUE) {
        error = config::utf8_text(staged) + " non creato, errore " + std::to_string(GetLastError());
        CloseHandle(in);
        return false;
    }
    std::vector<char> buf(1 << 16);
    bool ok = true;
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(in, buf.data(), static_cast<DWORD>(buf.size()), &got, nullptr)) {
            ok = false;
            break;
        }
        if (got == 0) break;
        DWORD put = 0;
        if (!WriteFile(out, buf.data(), got, &put, nullptr) || put != got) {
            ok = false;
            break;
        }
    }
    if (ok && !FlushFileBuffers(out)) ok = false;
    const DWORD code = GetLastError();
    CloseHandle(out);
    CloseHandle(in);
    if (!ok) {
        DeleteFileW(staged.c_str());
        error = config::utf8_text(staged) + " non scritto, errore " + std::to_string(code);
    }
    return ok;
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
