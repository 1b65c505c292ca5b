#pragma once
// A record's backup directory (B): its path, what the run knows of it and
// made for it on the master and the segment hosts, and who holds it on the
// master. gpadmin holds it while gpbackup, rsync and gprestore write or read
// there; root holds it, through the handle its take-back made, while root
// acts in it and while the archiver reads or unpacks it. Only a take-back
// moves it to root and only the hand-over moves it back.
//
// It is made only on root's ground: the folder that holds B, and every
// folder above it, nobody but root can change, so B is opened below the
// descriptor the ground check ended on and nobody else can swap it.

#include <list>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "foundation/tq_logger.h"
#include "foundation/tq_utils_common.h"
#include "greenplum/tq_greenplum_handles.h"
#include "greenplum/tq_greenplum_records.h"

// The hosts' side of a backup directory: the commands that list and remove
// it on a host, which the module runs.
class backup_dir_hosts {
public:
    // "find" over dir on host: the folder itself ("d ") and what lies one
    // and two levels below it; nothing when it does not exist.
    [[nodiscard]] virtual int list_backup_dir(const std::string& host, const std::string& dir,
                                              std::string& listing) = 0;
    // "rm -rf dir" on a segment host.
    [[nodiscard]] virtual int remove_remote_dir(const std::string& host, const std::string& dir) = 0;
    // "chown -R gpadmin:gpadmin dir" on host, the master being "localhost".
    [[nodiscard]] virtual int change_dir_ownership(const std::string& host, const std::string& dir) = 0;

protected:
    ~backup_dir_hosts() = default;
};

class backup_directory {
public:
    // What a clean-up says before it removes B on the master host (B
    // follows, in its quotes) and on a segment host (the host follows).
    struct removal_words {
        const char* on_master;
        const char* on_segment;
    };

    // B at `path`, once the folder that holds it stands on root's ground; a
    // refusal is logged under sig. gpadmin holds it.
    [[nodiscard]] static std::optional<backup_directory> on_ground(const char* sig, const std::string& path,
                                                                   backup_dir_hosts& hosts);

    const std::string& path() const { return path_; }

    // ---- what the run knows of it ----
    // It is missing, or holds nothing but a backup's layout (the "gpseg-1" and
    // "gpseg<N>" folders holding a "backups" folder, and the segment copies),
    // on the master and on each distinct segment host. Failures are logged
    // under sig.
    [[nodiscard]] bool check_layout(const char* sig, const std::list<gp_segment>& segments);
    // The layout check and a take-back passed: only then may the backup's
    // clean-up remove it.
    bool checked() const { return checked_; }
    void set_checked() { checked_ = true; }
    // Records `made`, the topmost folder made on host for B, when it lies
    // above B: it goes with B, as far as nobody else has used it since.
    void note_made(const std::string& host, const std::string& made);
    // What a restore made on host (the master is "localhost"): removed again
    // when the restore fails.
    void note_restore_made(const std::string& host, const std::string& made);
    // Once B is gone everywhere, nothing the run made is left to remove.
    void forget_made();

    // ---- who holds it on the master ----
    // The take-back: root holds B from now on, and acts in it only through
    // the handle, which lives as long as root holds it. Taken back to act in,
    // it may hold only folders and plain files, a file of root's with one
    // name only. A folder that did not count as root's and clean stays
    // marked as gpadmin's until every entry of it has passed; a termination
    // request stops the walk between entries and is served. nullptr, with
    // the refusal logged as an Error under sig, when it is refused; gpadmin
    // holds it then.
    [[nodiscard]] taken_back_dir* take_back(const char* sig);
    // The handle while root holds B, else nullptr.
    taken_back_dir* taken();
    // The full check of the take-back over the locked tree, then "chown -R
    // gpadmin:gpadmin" of B on the master: gpadmin holds it from now on,
    // whatever the result, and the handle is gone. Failures are logged as
    // Errors under sig.
    [[nodiscard]] bool hand_over(const char* sig);
    // Taken back so that target (B, a folder inside it, or a folder this run
    // recorded as made above it) can be removed without following a link;
    // anything else, and a refusal, is logged as a Warning under sig. Links
    // and special files in B are unlinked unopened.
    [[nodiscard]] std::optional<removable_dir> take_back_for_removal(const char* sig, const std::string& target);
    // The segment copy's folder `name` in B while gpadmin holds it, made with
    // gpadmin's file-system rights; false with the reason in `error`.
    [[nodiscard]] bool make_segment_copy_folder(const std::string& name, std::string& error);

    // ---- the restore directory (R) ----
    // R is the folder of the record's master directory, `master_dir`, in B:
    // the archiver unpacks there.
    void name_restore_directory(const std::string& master_dir);
    // R once it is named, else empty.
    const std::string& restore_directory() const { return restore_dir_; }

    // ---- removals ----
    // B on the master, taken back, then on each distinct segment host, each
    // time with the folders this run made above it. False when a host keeps
    // it (a segment host is logged at failure_level under sig); a failure on
    // the master stops there and is worded in `failure` as the road's catch
    // of a file-system error prints it.
    [[nodiscard]] bool remove_everywhere(const char* sig, const removal_words& words, TqLogLvl::Level failure_level,
                                         const std::list<gp_segment>& segments, std::string& failure);
    // The segment copies in R; failures are Warnings under sig.
    void remove_segment_copies(const char* sig);
    // R and everything in it; false with the reason in `error`.
    [[nodiscard]] bool remove_restore_directory(const char* sig, std::string& error);
    // What the restore made on the segment hosts and the master; failures
    // are Warnings under sig. What earlier runs of the chain left stays.
    void remove_restore_leftovers(const char* sig);

private:
    // gpadmin holds B: root holds only the ground above it.
    struct gpadmins {};

    backup_directory(std::string path, backup_dir_hosts& hosts, tq_utils_common::unique_fd ground,
                     std::string ground_path, std::vector<std::string> names)
        : path_(std::move(path)),
          hosts_(&hosts),
          ground_(std::move(ground)),
          ground_path_(std::move(ground_path)),
          names_(std::move(names))
    {
    }

    // B opened below the ground, or the nearest folder above it that is
    // there and the names from it down to B that are missing.
    [[nodiscard]] bool open(tq_utils_common::unique_fd& above, std::vector<std::string>& missing,
                            tq_utils_common::unique_fd& opened, std::string& problem) const;
    [[nodiscard]] bool hand_over_handle(const char* sig, taken_back_dir dir);
    // Once dir is gone from a segment host: the folders this run made above
    // it there, from its parent up, as far as they are empty.
    void remove_made_above_on(const char* sig, const std::string& host);
    // The topmost folder made above B on host and not yet removed.
    std::string made_above(const std::string& host) const;

    std::string path_;
    backup_dir_hosts* hosts_;
    // The deepest folder above B that was there at the ground check, and the
    // names from it down to B.
    tq_utils_common::unique_fd ground_;
    std::string ground_path_;
    std::vector<std::string> names_;
    std::variant<gpadmins, taken_back_dir> custody_;
    std::string restore_dir_;

    bool checked_ = false;
    std::set<std::string> missing_on_;
    std::map<std::string, std::string> made_above_;
    std::set<std::string> made_on_master_;
    std::string restore_made_on_master_;
    std::vector<std::pair<std::string, std::string>> restore_made_on_segments_;
};
