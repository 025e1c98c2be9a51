/*
 * Installs the model files into the data directory, from a download or from a local directory.
 * Both ways first gather all three files in memory and check them against the pins, then meet in
 * install_model_files. That function writes a staging directory, verifies it from disk and swaps
 * it in by renames, keeping the previous model aside until the new one is in place. Failures
 * before the swap therefore leave an installed model as it was.
 */
#include "semantic/install.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <system_error>

#include "net/http_client.hpp"
#include "platform/env.hpp"
#include "platform/fs.hpp"
#include "platform/place.hpp"
#include "platform/private_files.hpp"
#include "semantic/pins.hpp"
#include "util/sha256.hpp"

namespace velto::semantic {
namespace {

namespace fs = std::filesystem;

std::string text(const fs::path& p) { return platform::path_text(p); }

// A path that does not exist is no error here, and other errors are dropped: the callers are
// cleaning up and have their own result to report.
void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
}

// Owner-only like everything else in the data directory, whatever the umask.
std::optional<std::string> write_whole(const fs::path& path, const std::string& bytes) {
  if (auto written = platform::write_private_file(path, bytes); !written) return written.error().message();
  return std::nullopt;
}

std::string seconds_text(std::chrono::steady_clock::duration d) {
  const double s = std::chrono::duration<double>(d).count();
  // Whole seconds print without a fraction: 300 s gives "300", while 1.5 s gives "1.500000".
  if (s == static_cast<double>(static_cast<long long>(s))) return std::to_string(static_cast<long long>(s));
  return std::to_string(s);
}

}  // namespace

std::string repository_raw_base(const std::optional<std::string>& explicit_url, const std::optional<std::string>& env) {
  // An explicit but empty URL selects the default and passes over the environment, whereas an
  // empty variable counts as unset.
  if (explicit_url) return explicit_url->empty() ? std::string(kDefaultModelUrl) : *explicit_url;
  if (env && !env->empty()) return *env;
  return std::string(kDefaultModelUrl);
}

std::string model_download_url(const std::optional<std::string>& explicit_url) {
  return repository_raw_base(explicit_url, platform::env_var(std::string(kModelUrlVariable).c_str()));
}

std::string no_download_address_message() {
  return "this build of velto names no address to download the model from; give one with `velto model install "
         "--url URL` or the VELTO_MODEL_URL variable (a directory serving config.json, model.safetensors and "
         "tokenizer.json.gz), or copy the files with `velto model install --from <directory>`";
}

std::expected<InstalledModel, InstallError> download_model_files(const std::string& base_url, const fs::path& data_dir,
                                                                 const DownloadOptions& options) {
  if (!build_pins_model()) return std::unexpected(InstallError{std::string(kUnpinnedBuildMessage), std::nullopt});
  // One deadline is fixed before the loop and shared by all three requests: if the first file
  // takes 10 of 60 seconds, the other two have 50 left between them.
  const auto deadline = std::chrono::steady_clock::now() + options.deadline;
  const std::string timed_out =
      "the download did not finish within " + seconds_text(options.deadline) + " seconds; nothing was installed";
  // Trailing slashes go, so that the join below puts exactly one between base and file name.
  std::string base = base_url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  // The bodies stay in memory, at most 17891328 bytes by the three caps together, and the disk is
  // not touched until the last digest has matched. That is what makes "nothing was installed" true
  // in the messages below.
  ModelContents bodies;
  for (std::size_t i = 0; i < kModelFileCount; ++i) {
    const std::string file(kModelFileNames[i]);
    const std::string address = base + "/" + file;
    net::Request request;
    request.url = address;
    request.deadline = deadline;
    request.connect_timeout = kModelConnectTimeout;
    request.body_cap = kModelFileCaps[i];
    request.user_agent = std::string(kModelUserAgent);
    // The digest is over the file's bytes, so nothing is decoded in transit.
    request.decode_gzip = false;
    request.cancelled = options.cancelled;
    auto response = net::fetch(request);
    if (!response) {
      const net::HttpError& e = response.error();
      switch (e.kind) {
        case net::HttpError::Kind::Timeout:
          return std::unexpected(InstallError{timed_out, std::nullopt});
        case net::HttpError::Kind::Cancelled:
          return std::unexpected(InstallError{"the download was cancelled; nothing was installed", std::nullopt});
        case net::HttpError::Kind::TooLarge:
          return std::unexpected(InstallError{address + " is larger than the " + std::to_string(kModelFileCaps[i]) +
                                                  " bytes " + file + " may be; nothing was installed",
                                              std::nullopt});
        case net::HttpError::Kind::Read:
          return std::unexpected(InstallError{"the download of " + address + " did not finish", e.message});
        default:
          return std::unexpected(InstallError{"could not reach " + address, e.message});
      }
    }
    if (response->status < 200 || response->status > 299) {
      std::string status = std::to_string(response->status);
      if (!response->reason.empty()) status += " " + response->reason;
      return std::unexpected(InstallError{address + " answered " + status, std::nullopt});
    }
    // Checked file by file, so a wrong first file ends the download before the larger weights are
    // fetched.
    if (util::sha256_hex(response->body) != pinned_digest(i))
      return std::unexpected(InstallError{address + " is not the file this build accepts (" + file +
                                              ": does not match its pinned SHA-256); nothing was installed",
                                          std::nullopt});
    bodies[i] = std::move(response->body);
  }
  return install_model_files(data_dir, bodies);
}

std::expected<InstalledModel, InstallError> install_semantic_model(const fs::path& source, const fs::path& data_dir) {
  // Tested before the source is read: without pins no file could match, and the user would be told
  // that the files are wrong rather than that the build accepts none.
  if (!build_pins_model()) return std::unexpected(InstallError{std::string(kUnpinnedBuildMessage), std::nullopt});
  ModelFileCheck check = verify_model_files(source);
  if (check.kind == ModelFileCheck::Kind::Absent)
    return std::unexpected(InstallError{text(source) + " holds none of the model files", std::nullopt});
  if (check.kind == ModelFileCheck::Kind::Problems) {
    std::string problems;
    for (const auto& p : check.problems) problems += (problems.empty() ? "" : "; ") + p;
    return std::unexpected(
        InstallError{text(source) + " is not the model this build accepts: " + problems, std::nullopt});
  }
  // The contents were read during the check, so installing from the installed directory itself works.
  return install_model_files(data_dir, check.contents);
}

std::expected<InstalledModel, InstallError> install_model_files(const fs::path& data_dir,
                                                                const ModelContents& contents) {
  if (auto own = platform::require_own_directory(data_dir); !own)
    return std::unexpected(InstallError{"could not install the model in " + text(data_dir), own.error().message});
  if (auto made = platform::create_private_directory(data_dir); !made)
    return std::unexpected(InstallError{"could not create " + text(data_dir), made.error().message});
  std::error_code ec;
  const std::string pid = std::to_string(::getpid());
  // Staging sits inside the data directory so that the final rename stays within one directory,
  // and the process id keeps two processes from writing into the same one.
  const fs::path staging = data_dir / ("model.new-" + pid);
  // A run that was killed may have left a directory under the same process id, and mkdir would
  // then fail because the name exists.
  remove_quietly(staging);
  if (::mkdir(staging.c_str(), 0700) != 0)
    return std::unexpected(InstallError{"could not create " + text(staging), std::generic_category().message(errno)});
  for (std::size_t i = 0; i < kModelFileCount; ++i) {
    const std::string file(kModelFileNames[i]);
    if (auto failure = write_whole(staging / file, contents[i])) {
      remove_quietly(staging);
      return std::unexpected(InstallError{"could not write " + file, *failure});
    }
  }
  // Reads the files back and compares them with the pins, so damage on the way to disk is caught
  // while the old model is still in place. It also covers callers that pass contents they have not
  // checked.
  if (verify_model_files(staging).kind != ModelFileCheck::Kind::Files) {
    remove_quietly(staging);
    return std::unexpected(InstallError{"the files written to " + text(staging) + " do not verify", std::nullopt});
  }
  const fs::path target = data_dir / "model";
  const fs::path aside = data_dir / ("model.old-" + pid);
  // A leftover with files in it would make the rename onto this name fail.
  remove_quietly(aside);
  bool moved_aside = false;
  // symlink_status looks at the name itself, so a link called "model" is moved aside as a link,
  // even a dangling one, and the directory it points to is left alone. If the look-up fails, the
  // move is skipped and the rename below reports what is wrong.
  if (fs::symlink_status(target, ec).type() != fs::file_type::not_found && !ec) {
    // The old model has to leave the name first, since a directory cannot be renamed onto one that
    // is not empty.
    fs::rename(target, aside, ec);
    if (ec) {
      remove_quietly(staging);
      return std::unexpected(InstallError{"could not move " + text(target) + " aside", ec.message()});
    }
    moved_aside = true;
  }
  fs::rename(staging, target, ec);
  if (ec) {
    const std::string cause = ec.message();
    // Puts the previous model back. The separate error code and the cause saved above keep the
    // report on the first failure, whatever comes of the restore.
    if (moved_aside) {
      std::error_code ignored;
      fs::rename(aside, target, ignored);
    }
    remove_quietly(staging);
    return std::unexpected(InstallError{"could not move the model into " + text(target), cause});
  }
  // Only now is the previous model deleted. A failure here leaves a stray directory but does not
  // fail the install, as the new model is already in place.
  remove_quietly(aside);
  return InstalledModel{target, model_file_names()};
}

}  // namespace velto::semantic
