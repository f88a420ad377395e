// File work that a client's request needs, kept off the game lock. Every
// request of a player in the world runs under the game lock, so a request
// that made or read files there (the account manager's new accounts and
// characters, a VIP name read from the character's file, a report appended
// to its file) would stop the whole world for as long as the disk takes,
// and a client could repeat it as fast as it talks.
//
// One worker thread of its own does that work, in the order it was handed
// over, and never takes the game lock. A job is two parts: the work, run
// on the worker, which touches files and the job's own data only; and the
// answer, which tells the player and changes the world, run afterwards under
// the game lock on the asking connection's side, before that connection's
// next request. A connection served by the network threads offers a
// FileJobPlace around each request: the request's jobs wait there, the
// connection parks until their work is done and then answers them. Without
// a place (a connection on a thread of its own, the tests and drivers that
// call the handlers directly) a job's work and answer run at once on the
// calling thread.
#ifndef QM_FILEJOBS_H
#define QM_FILEJOBS_H

#include <functional>
#include <memory>
#include <string>
#include <vector>

class Player;
class FileJob;

// What a request does once its file work is done. The asker is the player
// whose request made the job, or null when that player has left the world
// meanwhile: the answer then tells and changes no player (what it prints on
// the console it still prints).
using FileAnswer = std::function<void(Player* asker)>;

// Hands a job of the asker's request over: into the place of the request
// when one stands, else worked and answered at once.
void runFileJob(Player* asker, std::function<void()> work, FileAnswer answer);

// The jobs one request made, answered together once the last one's work is
// done (the worker runs them in order, so the others are done then too).
class PendingFileWork {
public:
    bool empty() const { return jobs.empty(); }
    bool workDone() const;
    // Runs each job's answer, in order; a job is answered only once.
    void answer(Player* asker) const;

private:
    friend class FileJobPlace;
    std::vector<std::shared_ptr<FileJob>> jobs;
};

// The place a connection offers on its thread while it serves one request.
// Places nest: the innermost one takes the jobs.
class FileJobPlace {
public:
    FileJobPlace();
    ~FileJobPlace();
    FileJobPlace(const FileJobPlace&) = delete;
    FileJobPlace& operator=(const FileJobPlace&) = delete;

    // The jobs handed over while the place stood, which it gives up.
    PendingFileWork take();

private:
    friend void runFileJob(Player*, std::function<void()>, FileAnswer);
    friend void appendToFile(const std::string&, std::string);
    void hold(std::shared_ptr<FileJob> job) { pending.jobs.push_back(std::move(job)); }
    PendingFileWork pending;
    FileJobPlace* outer;
};

// For work whose asking connection went before it was answered (its socket
// ended, or another client took its character over): once the work is done
// the answers run on the world's scheduler, under the game lock, telling no
// player.
void answerWhenDone(PendingFileWork work);

// How often a parked connection looks again whether its file work is done.
inline constexpr int FILE_JOB_LOOK_MS = 2;

// Appends the text to the file (made when missing; a file that cannot be
// opened is passed over). With the stores' write-behind on (see
// setXMLWriteBehind) the append goes to the worker, behind the jobs and
// appends handed over before it, so that lines reach their file in the
// order they were written; otherwise it happens at once. An append of a
// request that stands in a place is one of its jobs (with no answer), so
// that no client has more than one request's lines waiting.
void appendToFile(const std::string& path, std::string text);

// Returns once the worker has nothing left to do. Process exit waits for it
// too, before the stores' writer is waited for.
void waitForFileJobs();

#endif
