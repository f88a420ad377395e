// The guild registry: which guild each character belongs to, with its rank
// and nick. Guild membership lives here, not in the character file; a
// character's copy is refreshed from it whenever the character enters.
// Names compare exactly, and every search takes the first match in order.
#ifndef QM_GUILDS_H
#define QM_GUILDS_H

#include <cstdint>
#include <list>
#include <string>

#include <libxml/tree.h>

class Player;
enum gstat_t : int32_t;

class Guilds {
public:
    class Guild {
    public:
        struct Member {
            gstat_t status;
            std::string name;
            std::string rank;
            std::string nick;
        };

        // Takes the next guild id.
        explicit Guild(std::string name);

        int getId() const { return id; }
        const std::string& getName() const { return name; }
        const std::list<Member>& getMembers() const { return members; }

        void addMember(const std::string& player, gstat_t status, const std::string& rank, const std::string& nick);
        gstat_t getGuildStatus(const std::string& player) const;
        bool setGuildStatus(const std::string& player, gstat_t status);
        // An existing member keeps its nick; a new one is appended without.
        void setGuildInfo(const std::string& player, gstat_t status, const std::string& rank);
        bool clearGuildInfo(const std::string& player);
        bool setGuildNick(const std::string& player, const std::string& nick);
        // Copies the member's data into the player, whatever its status;
        // false when the guild does not list the player.
        bool reloadGuildInfo(Player* player) const;
        // One "member" element per member.
        void save(xmlNodePtr parent) const;

        // The id the next guild gets; ids start at 16 in every run.
        static int counter;

    private:
        int id;
        std::string name;
        std::list<Member> members;
    };

    // Reads guilds.xml under the data directory into the registry; false
    // when it is missing, malformed or not a guilds file.
    static bool Load();
    // Writes the registry to guilds.xml; false when the file cannot be
    // written.
    static bool Save();

    // False when a guild of exactly that name exists.
    static bool AddNewGuild(const std::string& name);
    // The first guild in which the player has a status other than 0.
    static std::string GetGuildName(const std::string& player);
    static gstat_t GetGuildStatus(const std::string& player);
    // These throw std::runtime_error when no guild (of that name) lists the
    // player, and then change nothing.
    static void SetGuildStatus(const std::string& player, gstat_t status);
    static void SetGuildInfo(const std::string& player, gstat_t status, const std::string& rank,
                             const std::string& guild);
    static void ClearGuildInfo(const std::string& player);
    static void SetGuildNick(const std::string& player, const std::string& nick);

    // Copies the player's guild data from the registry into the player, or
    // clears it when no guild lists the player.
    static void ReloadGuildInfo(Player* player);

    // Destroys the first guild of that name; throws std::runtime_error when
    // there is none, and then changes nothing.
    static void DeleteGuild(const std::string& name);

    // In order of creation; the registry owns them for the whole run.
    static std::list<Guild*> guilds;
};

#endif
