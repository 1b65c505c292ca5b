// Configuration upgrade: merges the old configuration, the new template and
// the update file into the new configuration's place.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/tq_logger.h"
#include "foundation/tq_quote.h"
#include "foundation/tq_strings.h"
#include "foundation/tq_utils_common.h"
#include "module/tq_modules_common.h"

namespace {

std::string errno_text(const std::string& what)
{
    // Reads errno at the call, so it must be built right after the failing call, before anything
    // else can change errno.
    return what + ": " + std::strerror(errno);
}

// The file that a save to `path` replaces: a symbolic link is followed, so
// the installer's link stays and its target gets the new content.
std::string resolve_target(const std::string& path)
{
    // realpath returns a malloc'ed buffer, freed below; when it fails, for a missing file for one,
    // the path is used unresolved.
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (!resolved)
        return path;
    std::string target(resolved);
    std::free(resolved);
    return target;
}

// Writes the file beside the target and renames it over, so that a failed
// write (a full disk, say) leaves the old file whole. The new file gets the
// old one's owner and mode.
[[nodiscard]] bool replace_config_file(const tq_config::ConfigFile& config, const std::string& path, std::string& reason)
{
    const std::string target = resolve_target(path);
    const auto slash = target.rfind('/');
    // Examples: "/etc/a.conf" gives dir "/etc" and base "a.conf"; "/a.conf" gives dir "/";
    // "a.conf" gives dir ".".
    const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : target.substr(0, slash));
    const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);

    struct stat old_stat {};
    // A missing target is allowed and becomes a new file; anything but a regular file is refused
    // before a temporary file is made.
    const bool have_old = ::stat(target.c_str(), &old_stat) == 0;
    if (have_old && !S_ISREG(old_stat.st_mode)) {
        reason = target + " is not a regular file";
        return false;
    }

    // The temporary name is hidden and sits in the target's own directory, so the rename below
    // stays on one file system: "/etc/a.conf" gives "/etc/.a.conf.XXXXXX", and a root directory is
    // not doubled into "//".
    std::string temp = (dir == "/" ? std::string() : dir) + "/." + base + ".XXXXXX";
    std::vector<char> templ(temp.begin(), temp.end());
    templ.push_back('\0');
    // mkstemp fills in the X's in the writable copy and creates the file exclusively; temp then
    // takes the name it chose.
    const int fd = ::mkstemp(templ.data());
    if (fd < 0) {
        reason = errno_text("can't create a temporary file in " + dir);
        return false;
    }
    temp.assign(templ.data());

    // Every entity is written as its own line, the last one ending in a newline too.
    std::string content;
    for (const auto& entity : config)
        content += entity->get() + '\n';

    bool ok = true;
    // Owner and mode are set before any content is written, so the file never holds the
    // configuration under other rights.
    if (have_old && ::fchown(fd, old_stat.st_uid, old_stat.st_gid) != 0) {
        ok = false;
        reason = errno_text("can't give " + temp + " the owner of " + target);
    }
    // & 07777 keeps the permission, setuid, setgid and sticky bits and drops the file type; a new
    // file gets 0644.
    if (ok && ::fchmod(fd, have_old ? (old_stat.st_mode & 07777) : 0644) != 0) {
        ok = false;
        reason = errno_text("can't set the mode of " + temp);
    }
    if (ok && !tq_utils_common::write_all(fd, content.data(), content.size())) {
        ok = false;
        reason = errno_text("can't write " + temp);
    }
    if (ok && ::fsync(fd) != 0) {
        ok = false;
        reason = errno_text("can't write " + temp);
    }
    // The descriptor is closed on every path; a close error counts only when nothing failed before
    // it.
    if (::close(fd) != 0 && ok) {
        ok = false;
        reason = errno_text("can't write " + temp);
    }
    if (ok && ::rename(temp.c_str(), target.c_str()) != 0) {
        ok = false;
        reason = errno_text("can't rename " + temp + " to " + target);
    }
    // On any failure the temporary file is removed and the target is left as it was.
    if (!ok) {
        ::unlink(temp.c_str());
        return false;
    }
    // Syncing the directory makes the rename itself durable; errors here no longer change the
    // result.
    const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd >= 0) {
        ::fsync(dir_fd);
        ::close(dir_fd);
    }
    return true;
}

} // namespace

bool TqModuleUniversal::upgrade_config()
{
    TqLogStream(TqLogLvl::Info) << "UpgradeConfig options.configs_list: " << options_.configs_list << std::endl;

    // Exactly three colon-separated paths are expected, in the order old, new, update.
    const std::vector<std::string> paths = tq_strings::split(options_.configs_list, ":");
    if (paths.size() != 3) {
        TqLogStream(TqLogLvl::Error) << "Incorrect configuration file format" << std::endl;
        return false;
    }
    const std::string& old_path = paths[0];
    const std::string& new_path = paths[1];
    const std::string& update_path = paths[2];

    tq_config::ConfigFile old_config;
    try {
        // A missing or unreadable old file is not fatal: the merge then takes values only from the
        // update file.
        old_config.load(old_path);
    } catch (const tq_config::WrongConfigException& e) {
        TqLogStream(TqLogLvl::Warning) << e.what() << std::endl;
        TqLogStream(TqLogLvl::Warning) << "Old configuration file " << old_path
                                       << " doesn't exists. Will use only new configuration file." << std::endl;
        old_config.clear();
    }

    tq_config::ConfigFile new_config;
    try {
        // The new file is the template every variable comes from, so it must load.
        new_config.load(new_path);
    } catch (const tq_config::WrongConfigException& e) {
        TqLogStream(TqLogLvl::Error) << e.what() << std::endl;
        TqLogStream(TqLogLvl::Error) << "New configuration file " << new_path
                                     << " doesn't exists. Merge configuration files impossible." << std::endl;
        return false;
    }

    tq_config::ConfigFile update_config;
    try {
        update_config.load(update_path);
    } catch (const tq_config::WrongConfigException& e) {
        TqLogStream(TqLogLvl::Warning) << e.what() << std::endl;
        TqLogStream(TqLogLvl::Warning) << "Update configuration file " << update_path << " doesn't exists"
                                       << std::endl;
        update_config.clear();
    }

    // The merged content replaces the new file, or the target of its link.
    const tq_config::ConfigFile merged = get_merged_config(old_config, new_config, update_config);

    std::string reason;
    if (!replace_config_file(merged, new_path, reason)) {
        TqLogStream(TqLogLvl::Error) << "Can't save " << telvinor::as_quoted_single(new_path) << std::endl;
        TqLogStream(TqLogLvl::Debug) << reason << std::endl;
        return false;
    }
    TqLogStream(TqLogLvl::Info) << "The module is installed" << std::endl;
    return true;
}

tq_config::ConfigFile TqModuleUniversal::get_merged_config(const tq_config::ConfigFile& old_config,
                                                           const tq_config::ConfigFile& new_config,
                                                           const tq_config::ConfigFile& update_config)
{
    tq_config::ConfigFile merged;

    // The template's own values only document the variables.
    merged.addComment(" Description variables");
    // Every template entity, variables included, is copied as a comment; comments are copied from
    // getPure.
    for (const auto& entity : new_config) {
        if (entity->getType() == tq_config::CommentEntity)
            merged.addComment(static_cast<const tq_config::Comment&>(*entity).getPure());
        else
            merged.addComment(entity->get());
    }
    merged.addComment("");
    merged.addComment(" Variables value");

    for (const auto& entity : new_config) {
        if (entity->getType() != tq_config::VariableEntity)
            continue;
        const std::string name = static_cast<const tq_config::Variable&>(*entity).getName();
        const int presence = get_config_option_presence_type(name);
        // Precedence: the update file, then the old file through
        // resolve_config_option_merge_conflict, then an empty value for a mandatory variable. Only
        // template variables are kept; old variables missing from the template are dropped.
        if (update_config.variableExists(name)) {
            merged.addVariable(name, update_config[name]);
        } else if (old_config.variableExists(name)) {
            merged.addVariable(name, resolve_config_option_merge_conflict(name, old_config[name]));
        } else if (presence == 0) {
            TqLogStream(TqLogLvl::Warning) << "Variable " << telvinor::as_quoted_single(name)
                                           << " is mandatory and has no value. Module cannot be used" << std::endl;
            merged.addVariable(name, "");
        }
    }
    return merged;
}

int TqModuleUniversal::get_config_option_presence_type(const std::string&)
{
    // Here every variable counts as mandatory (0).
    return 0;
}

std::string TqModuleUniversal::resolve_config_option_merge_conflict(const std::string&, const std::string& old_value)
{
    // Here the old value always wins.
    return old_value;
}
