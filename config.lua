-- Quellmark world configuration.
-- Plain global assignments: no library is available here, only the core
-- language (numbers, texts, tables, arithmetic).

-- Data
-- directory of the world's data files, kept as written and put before every data path
datadir = "data/"

-- Wands and rods
-- mana cost of each of the five rods
rodmana = {"2", "3", "5", "8", "13"}
-- mana cost of each of the five wands
wandmana = {"2", "3", "5", "8", "13"}
-- farthest distance in squares (on x and on y) of each of the five rods
rodrange = {"4", "3", "2", "1", "3"}
-- farthest distance in squares (on x and on y) of each of the five wands
wandrange = {"4", "3", "2", "1", "3"}

-- Account manager: characters made through it
-- experience of a new character
managerexp = 4200
-- level of a new character
managerlvl = 8
-- magic level of a new sorcerer or druid
managermageml = 0
-- magic level of a new paladin
managerpallyml = 0
-- magic level of a new knight
managerknightml = 0
-- x of the spawn and temple square of a new character and of a new account's placeholder
managertemplex = 160
-- y of the spawn and temple square of a new character and of a new account's placeholder
managertempley = 54
-- floor of the spawn and temple square of a new character and of a new account's placeholder
managertemplez = 7

-- Account manager: a new sorcerer or druid
-- health
managermagehp = 185
-- mana
managermagemana = 35
-- fist fighting
managermagefist = 10
-- club fighting
managermageclub = 10
-- sword fighting
managermagesword = 10
-- axe fighting
managermageaxe = 10
-- distance fighting
managermagedist = 10
-- shielding
managermageshield = 10
-- fishing
managermagefish = 10

-- Account manager: a new paladin
-- health
managerpallyhp = 185
-- mana
managerpallymana = 35
-- fist fighting
managerpallyfist = 10
-- club fighting
managerpallyclub = 10
-- sword fighting
managerpallysword = 10
-- axe fighting
managerpallyaxe = 10
-- distance fighting
managerpallydist = 10
-- shielding
managerpallyshield = 10
-- fishing
managerpallyfish = 10

-- Account manager: a new knight
-- health
managerknighthp = 185
-- mana
managerknightmana = 35
-- fist fighting
managerknightfist = 10
-- club fighting
managerknightclub = 10
-- sword fighting
managerknightsword = 10
-- axe fighting
managerknightaxe = 10
-- distance fighting
managerknightdist = 10
-- shielding
managerknightshield = 10
-- fishing
managerknightfish = 10

-- Account manager: starting equipment and capacity
-- item id placed in inventory slot 1
managerslot1 = 3322
-- item id placed in inventory slot 4
managerslot4 = 3322
-- item id placed in inventory slot 5
managerslot5 = 3322
-- item id placed in inventory slot 6
managerslot6 = 3322
-- item id placed in inventory slot 7
managerslot7 = 3322
-- item id placed in inventory slot 8
managerslot8 = 3322
-- item id placed in inventory slot 10
managerslot10 = 3322
-- capacity of a new sorcerer or druid
managercapmage = 4200
-- capacity of a new paladin
managercappally = 4200
-- capacity of a new knight
managercapknight = 4200

-- Speech
-- players below this level may not yell
minlvltoyell = 2
-- exhaustion in milliseconds that a yell and an attack spell set; also the time between poison hits
exhausted = 2000
-- milliseconds added when a player yells or attacks by magic while still exhausted
exhaustedadd = 0
-- exhaustion in milliseconds that a healing spell or rune sets
exhaustedheal = 1000
-- "yes": the spell words handled by the server itself work only once learnt
learnspells = "no"

-- Staff access levels
-- at or above this access level a creature is protected staff
accessprotect = 3
-- "yes": offensive magic of protected staff harms nobody (it reads
-- "Gms cant attack players" instead); any other value lets it hit in full
gmprotected = "yes"
-- a player of exactly this access level talks highlighted in the channel "Help"
accessorange = 1
-- below this access level house rights are checked on house tiles
accesshouse = 3
-- at or above this access level the client may report bugs
accessbugreport = 1
-- at or above this access level a speaker uses the staff speech classes and may broadcast
accesstalk = 3
-- at or above this access level the login offers the ban dialog
accessctrly = 2
-- at or above this access level moving things is not limited by distance or pickup rules
accessremote = 3
-- at or above this access level look texts show the item's id
accesslook = 3
-- below this access level a player logging in passes through the login queue
accessenter = 3
-- at or above this access level a player receives rule-violation reports instead of sending them
accessreport = 2

-- Vocations
-- names of vocations 1 to 4
vocations = {"Sorcerer", "Druid", "Paladin", "Knight"}
-- names of the promoted vocations 1 to 4, shown in look texts
promoted_vocations = {"Master Sorcerer", "Elder Druid", "Royal Paladin", "Elite Knight"}

-- Vocation progression: five entries each, for no vocation and vocations 1 to 4
-- capacity gained (and lost) per level
capgain = {"10", "10", "10", "20", "25"}
-- mana gained per level
managain = {"5", "30", "30", "15", "5"}
-- health gained per level
hpgain = {"5", "5", "5", "10", "15"}
-- multiplier of the skill tries of melee and fist fighting
weaponmul = {"1", "1", "1", "1", "1"}
-- multiplier of the skill tries of distance fighting
distmul = {"1", "1", "1", "1", "1"}
-- multiplier of the skill tries of shielding
shieldmul = {"1", "1", "1", "1", "1"}
-- multiplier of the mana spent that counts towards the magic level
manamul = {"1", "1", "1", "1", "1"}

-- Houses
-- largest number of items on one house tile
maxhousetileitems = 10
-- gold a square of a house costs, as the door of an unowned house tells
priceforsqm = 1000
-- seconds logged out in a bed for each point of health, mana and soul regained (above 0)
bedregain = 60
-- "yes": a premium player at the door of an unowned house may buy it by saying "!buyhouse"
buyhouseable = "yes"
-- how many houses one character may own
maxhouses = 1

-- Words handled by the server itself
-- premium days that "/sex" needs and takes
sexpremmydays = 1
-- gold that "!buypremmy" costs
prricepremmy = 0
-- premium days that "!buypremmy" gives
manypremmydays = 1
-- think ticks that "utana vid" keeps a player invisible
utanavidtime = 150
-- "yes": every vocation may summon, not only sorcerers and druids (read once, at the first summon)
summonsallvoc = "no"
-- summons a player may have at once (read once, at the first summon)
maxsummons = 2

-- Death penalty (every per cent below is kept within 0 and 100)
-- per cent of experience and skill progress lost at death without blessing
diebless0 = 10
-- the same with one blessing
diebless1 = 9
-- the same with two blessings
diebless2 = 8
-- the same with three blessings
diebless3 = 7
-- the same with four blessings
diebless4 = 6
-- the same with five blessings
diebless5 = 5
-- per cent of experience lost by a promoted player with one blessing
diebless1promo = 6
-- the same with two blessings
diebless2promo = 5
-- the same with three blessings
diebless3promo = 4
-- the same with four blessings
diebless4promo = 3
-- the same with five blessings
diebless5promo = 2
-- the same without blessing
diebless0promo = 7
-- per cent chance of each carried item (other than a container, which always falls) to fall into the corpse, 0 to 100 (read at the first death)
diepercent = 10

-- Combat
-- per cent added to the magic damage of an attacker wearing item 2656 in slot 4
bluerobe = 20
-- experience for a kill is multiplied by this (read once, at the first kill)
expmul = 1
-- the same when the one killed is a player
expmulpvp = 1
-- chance in 100000 that a thrown spear is lost instead of landing by its target (read at the first hit)
spearlosechance = 0
-- burst arrow damage factors a, b, c, d: from (level * a + magic level * b) * c to the same times d (read once, at the first burst)
burstarrowdmg = {"2.0", "3.0", "0.24", "0.55"}
-- hits of the poisoning a poison arrow lays on its target
poisonarrowhits = 5
-- damage of each of those hits
poisonarrowdamage = 10
-- soul points a player gains for a kill worth at least his level in experience
soulup = 1
-- milliseconds of fight time (no protection zones) after an attack; an attack on a player keeps the aggressor's fight and skull times at least this
pzlocked = 0
-- minutes a white skull lasts, and the fight time after killing a player
whiteskulltime = 15
-- unjustified kills that turn the killer's skull red
redskull = 3
-- unjustified kills that ban the killer with a final warning
redskullban = 6
-- days of that automatic ban
pkbandays = 3

-- Player killing (read and kept, but nothing in the server uses them)
-- hit time in minutes
hittime = 1
-- white skull time in minutes
whitetime = 15
-- red skull time in minutes
redtime = 300
-- frag time in minutes
fragtime = 600
-- unjustified kills before a red skull
redunjust = 3
-- unjustified kills before a ban
banunjust = 6

-- Items, premium and login queue
-- "yes": item weights come from the item-type file
capsystem = "yes"
-- not used by the server
freepremmy = "no"
-- "yes": premium players pass through the login queue too
queuepremmy = "no"

-- World
-- world type: "pvp", "no-pvp" or "pvp-enforced" (any letter case)
worldtype = "pvp"
-- "yes" when the stored passwords are MD5 digests
md5passwords = "yes"
-- the map file, relative to the working directory
map = "data/world/town.kvbm"
-- the map's kind: "KVBM" or "XML" (exact letter case)
mapkind = "KVBM"
-- the player limit of the login queue
maxplayers = "100"
-- farthest distance in squares a free monster may stray from its home square
dist = "50"
-- "yes": nights may bring thunderstorms
thundersystem = "yes"

-- Network
-- the address the character list announces to clients from other networks (the first command-line argument overrides it)
ip = "127.0.0.1"
-- the TCP port for game clients and status queries
port = "7171"
-- message of the day: its number and its text, shown with the character list
motdnum = "1"
motd = "Welcome to Quellmark."
-- greeting sent to every character that enters the world
loginmsg = "Welcome to Quellmark."
-- what the status answers tell server lists about this world
servername = "Quellmark"
location = "Nowhere"
url = "http://localhost/"
ownername = "The operator"
owneremail = "operator@localhost"
-- 1 lets a character that is already online log in a second time instead of taking it over
allowclones = 0
-- 1 allows several characters below staff level from one address
mc = 1
-- "yes" refuses gamemaster clients of characters below staff level
antigmmc = "yes"

-- Player upkeep
-- minutes without a step or turn until a player is kicked (a warning comes a minute before; 0: never)
kicktime = 15
-- multiplier of the mana a fed player regains per regeneration tick (read once)
manatickmul = 1
-- multiplier of the health a fed player regains per regeneration tick (read once)
healthtickmul = 1
-- minutes a red skull lasts, and after which a skulled player is forgiven one unjustified kill
redskulltime = 1440
-- "yes": quick plain speech is muted (flood control)
mutedsystem = "yes"
-- plain lines in quick succession allowed before a mute (read once)
mutedtime = 4

-- Characters
-- largest number of items a character's depots may hold, unless its file sets its own (0: no limit)
maxdepotfree = 1000
-- how many names a character's VIP list holds (0: no VIP list; above 50 counts as 50)
maxviplist = 20

-- Mail: the town written on a parcel's label or a letter (its second line,
-- lower-cased) names the depot of that number; write the names in lower case
city1 = "quellmark"
city2 = "eastmarch"
city3 = "dunmoor"
city4 = "saltreach"
city5 = "highfold"
city6 = "fernwick"

-- Saving
-- minutes between full saves of every character, the houses, the guilds and the login queue (0: none)
autosave = 10
-- without full saves: "yes" saves the characters online every playersave minutes
charSaving = "yes"
playersave = 5
-- "yes" saves the houses every housesave minutes, besides the full saves
houseSaving = "no"
housesave = 5
-- "yes" saves the guilds every guildsave minutes (guildSave for the later runs), besides the full saves
guildSaving = "no"
guildsave = 5
guildSave = 5

-- Tests only: the world's clock (every timed task: saves, kicks, countdowns, spawns, fights) runs this many times as fast as real time; keep 1
clockrate = 1
