/*
 * Holds the message catalogue: one constant array of code and wording rows, from which three
 * lookup structures are built at compile time. Two text arrays give a code's wording by direct
 * index. The first covers codes 0 up to errorcount1 - 1, and the second covers the two runs of
 * codes that msgcatalog::code2 numbers. Every numbered slot without a row holds an empty string,
 * and a null follows the last slot. A third array orders row numbers by wording, so code can
 * binary-search the reverse lookup. static_assert checks on the rows turn a misordered, unnumbered
 * or too-short entry into a build failure.
 */
#include "common/log/msgcatalog.h"

#include <cstring>

namespace {

// The rows, ascending by code. Where a wording repeats, every code that
// holds it is listed, so the arrays keep the whole numbering and the last
// code of a wording is the one a lookup by wording gives.
constexpr msgcatalog_row kRows[] = {
    {0, "No error"},
    {61, "bad argument in expand [%d]=%s (size=%d sep=%c=)"},
    {99, "Failed (%d) setting permissions to 0%o on \"%s\" (%d: %s)"},
    {100, "Failed (%d) setting times on \"%s\" (%d: %s)"},
    {104, "error reading file in filedisk binhash %s: %s"},
    {127, "Invalid hex character (0x%02x) in intval"},
    {144, "listbase:set  empty table or invalid parameter  %d"},
    {218, "tsocktype invalid socktype <%s>"},
    {219, "tcpsock::chkver timed-out reading message version number (waited %d secs) pid=%d"},
    {222, "statlistModuleTest   failed to addDouble bignum"},
    {223, "statlistModuleTest   failed to getDouble bignum"},
    {234, "Firewall rules forbid permission"},
    {237, "Cannot create thread (%d) %s"},
    {244, "null message"},
    {253, "port is zero in sendto %s"},
    {262, "bad argument in expand [%d]=%s (size=%d)"},
    {348, "tcpsockimpl::sendfunc waitwriteable timed out"},
    {353, "ln %s %s"},
    {383, "retry count exceeded, I/O operation fails"},
    {386, "fileimpl::append write returned errno %d (%s) fd=%d buf=%p len=%u retry=%d"},
    {388, "fileimpl::sync returned errno %d (%s) fd=%d retry=%d"},
    {439, "tcpsockimpl::sendmsg waitwriteable timed out"},
    {441, "sock::recv RECV_CRC_ERROR %x != %x %s"},
    {511, "threadbase::kick errno=%d (%s) tid=%d pid=%d"},
    {512, "threadbase::kick, pthread_kill gave error %d, %s"},
    {572, "fileimpl::read read error %d (%s) fd=%d buf=%p len=%u retry=%d"},
    {727, "Unable to open %s file '%s'"},
    {774, "pingsock::send malformed packet ss=%d len=%zu"},
    {775, "pingsock::recv failed (%s)"},
    {776, "pingsock::recv too small bytes=%d"},
    {801, "pingsock::send sendto failed dest=%s (%s)"},
    {925, "direlem error:%s \"%s\", LastError=%d (%s)"},
    {929, "fileimpl::read pread error %d (%s) fd=%d buf=%p len=%u offset=%lu retry=%d"},
    {930, "fileimpl::write pwrite returned errno %d (%s) fd=%d buf=%p len=%u offset=%lu retry=%d"},
    {931, "fileimpl::append pwrite returned errno %d (%s) fd=%d buf=%p len=%u offset=%lu retry=%d"},
    {932, "fileimpl::truncate returned errno %d (%s) len=%lu retry=%d %s"},
    {933, "fileimpl::extend xfsctl failed error=%s fd=%s"},
    {935, "domap::mmap(start=%p size=%lu prot=%x flag=%x fdesc=%d offset=%d total=%d) => ret=%p [errno=%d %s]"},
    {996, "sslcontext::check_global_context_struct(%s) MISMATCH comparing %p with %p (%zu bytes):"},
    {1021, "tcpsock::chkver MSG_ACCEPT_NEW_CHKSUM was not set"},
    {1022, "tcpsockimpl::recvfrom wrong size nbytes=%d addr=%s"},
    {1023, "tcpsockimpl::recvfrom bad length len=%d maxmessagesize=%u addr=%s"},
    {1024, "udpsockimpl::open failed to get old flags s=%d %s"},
    {1025, "udpsockimpl::open failed to set close-on-exec s=%d %s"},
    {1100, "INTERNAL: 64 bit inode number possibly overwrote valid rdev:%d value."},
    {1101, "fileimpl::writeextendedfile nwrite=%u offset=%u"},
    {1103, "tstripeid::tstripeid bad image '%s'"},
    {1104, "Maximum buffer size exceeded in ustring::sprintfva()"},
    {1193, "fileimpl::advise posix_fadvise returned errno %d (%s) fd=%d advise=%d"},
    {1196, "dephash_dirrec::elem called with underlying data size %s bytes > %s"},
    {1255, "linuxsecurity::init(%s) xattrs too large, %d > %d bytes.  Will truncate."},
    {1258, "xmldocerrorhandler: %s"},
    {1259, "xmldoc::libterm: %s"},
    {1349, "tcpsockimpl::reset SO_LINGER ret=%d errobj=%s"},
    {1372, "fileimpl::write writev returned errno %d (%s) fd=%d iov.base=%p iov.size=%zu datasize=%d offset=%lu retry=%d"},
    {1373, "servlogfile::finderror inconsistency between historylist and currhistoff=%lu"},
    {1374, "sslcontext::getciphers cipherlist %s not found use default %s"},
    {1472, "tcpsockimpl::rawrecv bufoff + len > buffer.size()"},
    {1484, "sslcontext::reloadcerts cannot initialize new sslcontext"},
    {1512, "xmlRealloc: failed to reallocate memory for buffer, aborting..."},
    {1514, "sslcontext::get_os_fips_status the OS FIPS is ON"},
    {5000, "Both --id and --username have been specified.  Using \"%s\" for username"},
    {5001, "Both --id and --domain have been specified.  Using \"%s\" for domain"},
    {5002, "Both --id and --homeacnt have been specified.  Using \"%s\" for homeacnt"},
    {5003, "Specified account (%s) does not fall within the current authorization domain (%s)."},
    {5008, "Logging to %s"},
    {5106, "session ticket written to '%s' ticket:%s hash:%s"},
    {5115, "Checking mount point \"%s\", type:%s, status:%s"},
    {5117, "Cannot read file %s offset %s"},
    {5118, "Cannot open file %s (%d)"},
    {5119, "Cannot stat file %s (%d)"},
    {5120, "Cannot open file %s (errno:%d)"},
    {5123, "Invalid hex character (0x%02x) in intval"},
    {5124, "Invalid hex content.  String must contain a multiple of 2 characters."},
    {5171, "Message version mismatch, srv=%d, cli=%d"},
    {5174, "Reading %s"},
    {5242, "Cannot read ticket from disk file '%s'"},
    {5243, "Cannot write ticket to disk file '%s'"},
    {5415, "Reparse Point Traversal limit reached -- not traversing '%s'"},
    {5492, "Corrupted local CID: id=\"%s\", hfsaddr=\"%s\", hfsid=\"%s\" read from \"%s\""},
    {5493, "Unable to create CID file \"%s\""},
    {5526, "appname:'%s'"},
    {5527, "cid:%s"},
    {5575, "Loading local filesystem information"},
    {5576, "Mount point \"%s\", type=%s, dev=%d"},
    {5609, "tcpsock::getserverportfromrange(), failed to allocate socket, '%s'"},
    {5610, "tcpsock::getserverportfromrange() connect returns '%s'"},
    {5612, "Reading CID '%s'"},
    {5613, "Unable to open CID file %s"},
    {5614, "CID = %s for \"%s\" (%s)"},
    {5615, "Writing CID '%s'"},
    {5616, "Reading session ticket '%s'"},
    {5617, "Writing session ticket '%s'"},
    {5651, "Done checking mount points"},
    {5664, "SSL certificate/key not found or invalid."},
    {5713, "Connection bounced by server, pausing %d seconds before retrying"},
    {5715, "Adding %s to the avoid mount list"},
    {5716, "Adding \"%s\" to filesystems to explicitly traverse."},
    {5717, "Adding \"%s\" to filesystems to explicitly ignore."},
    {5735, "I/O error: Unable to %s \"%s\" (%s)."},
    {5736, "I/O error: Unable to %s \"%s\" (%s)."},
    {5737, "I/O error: Unable to %s \"%s\" (%s)."},
    {5889, "Fatal signal %d in pid %d"},
    {5890, "handlefatal: Aborting program with code %d, pid=%d, sig=%d"},
    {6184, "Unable to create named pipe '%s' because of '%s'"},
    {6185, "Illegal direction specified in named pipe '%s' creation"},
    {6188, "Unable to open named pipe '%s' because of '%s'"},
    {6215, "INTERNAL: EXTREMELY HIGH file descriptor: %d (%s)"},
    {6404, "Ignoring config files"},
    {6444, "Plugin exited with '%s'"},
    {6502, "%s-%s(0x%xh)"},
    {6823, "Cannot process null workorder"},
    {6833, "Unable to allocate manager object for workorder %s (pid:%s)."},
    {6834, "Unable to allocate spawn object for workorder %s (pid:%s)."},
    {6835, "Browse plugin exited with '%s'"},
    {7007, "upath_unix::pushback found dirsep in middle of string '%s'"},
    {7011, "Unable to successfully process snapview workorder because of %s"},
    {7067, "Creating manager for snapview"},
    {7074, "pnoracle_app::pnoracle_app"},
    {7075, "argc = %d"},
    {7076, "argv[%d]=%s"},
    {7079, "controlport=%d"},
    {7080, "sessionticket=%s"},
    {7083, "cid=%s"},
    {7084, "target[%d]=%s"},
    {7111, "Attempt to browse into Oracle database '%s'"},
    {7226, "Could not stat mountpoint %s (errno=%d)"},
    {7253, "Socket open timeout"},
    {7264, "Finished READING xml file - starting parse"},
    {7271, "Final summary generated subwork %d, cancelled/aborted %d, snapview %d, exitcode %d"},
    {7273, "Couldn't open %s %d"},
    {7274, "Could not determine rman directory from oratab file (%s)"},
    {7275, "pnoracle_app::get_max_scn_from_rman_log  File not Found %s"},
    {7276, "runflags.orahome=%s"},
    {7277, "Testing log file read log filename=%s"},
    {7278, "max_scn = %s"},
    {7286, "server = %s dbid = %s restore_date = %s seq = %d"},
    {7287, "Can't restore from non-control file %s"},
    {7288, "You cannot delete the archivelogs unless you back them up."},
    {7289, "RMAN=%s"},
    {7291, "    %s=%s"},
    {7292, "Unable to execute rman for workorder:%s, spawn failed with %s"},
    {7295, "runflags.until_scn = %s"},
    {7296, "          read_scn = %s"},
    {7374, "Flag --%s=\"%s\" (%d characters) exceeds maximum length of %d, truncated."},
    {7383, "Browsing started ..."},
    {7384, "Getting the oracle_home for %s"},
    {7385, "Exact Oracle SID: [%s]  and HOME [%s] were specified"},
    {7390, "Found Service Name (SID): %s ORACLE_HOME: %s"},
    {7393, "Parsed the target SID: %s"},
    {7396, "Adding pair [ORA_HOME, ORA_SID],[%s,%s]"},
    {7425, "Error browsing browse_snapup%s"},
    {7429, "Original workorder missing."},
    {7450, "%s %s"},
    {7451, "Could not change uid/gid of \"%s\" to %d/%d (errno=%d)"},
    {7452, "Could not change mode of \"%s\" (errno=%d)"},
    {7453, "Could not create file \"%s\" with mode 0400"},
    {7454, "Could not open Oracle credential file \"%s\""},
    {7532, "Session ticket is not in a valed base64 format."},
    {7781, "Could not get user info for '%s'"},
    {7782, "User '%s' is uid=%d, gid=%d"},
    {7783, "Setting spawn user/group (%s)"},
    {7784, "Unable to set spawn user/group to either 'oracle' or 'bin'"},
    {7785, "Unable to set spawn user/group to '%s'"},
    {7786, "Error found in workorder!"},
    {7787, "targets=%s"},
    {7817, "Unable to perform codeset conversion from '%s' to '%s'."},
    {7928, "Browse entry[%d]: %s"},
    {7929, "Oracle plugin must be started with ctl interface specification"},
    {7930, "Plugin mismatch"},
    {7932, "Processing %s"},
    {7933, "pnoracle_assist:body - invalid request"},
    {7934, "%s of %s aborted due to %s"},
    {7935, "Terminating all operations"},
    {7936, "No valid targets found. Aborting the operation"},
    {7937, "failed to open pntar log file %s errno %d"},
    {7938, "failed to open rman log file"},
    {7939, "failed to open rman command file"},
    {7940, "failed to open pntar log file"},
    {7941, "Unable to create command / controlfile for controlfile restore"},
    {7945, "Plugin mismatch %d versus %d"},
    {7946, "Incorrect format file specified for restore: %s"},
    {7947, "Unable to execute sqlplus, spawn failed with %s"},
    {7950, "No codepage specified"},
    {7951, "Suppressing codepage specification"},
    {7952, "Using specified codepage %s"},
    {7953, "Username set to \"oracle\""},
    {7954, "Username set to \"bin\""},
    {7955, "Username set to \"%s\""},
    {7956, "MML set to %s"},
    {7957, "Adding to the browselist %s"},
    {7958, "browse returning with %ld items"},
    {8034, "Path \"%s\" ends in \"..\" -- ignored"},
    {8411, "ssl: verifypeer requested, yet CA chain file \"%s\" not found"},
    {8412, "SSL Verify paths not found or invalid chain in %s."},
    {8413, "Socket accept failed with '%s'"},
    {8414, "Socket select failed with '%s'"},
    {8415, "Socket listen failed with '%s'"},
    {8416, "Socket bind failed with '%s'"},
    {8417, "Unable to create socket"},
    {8418, "Unable to create/connect namedpipe '%s'"},
    {8419, "Unable to open file '%s'"},
    {8980, "parse_xml_message: dir: got %s"},
    {8981, "parse_xml_message: file: got %s"},
    {9072, "%s %s"},
    {9656, "target = %s"},
    {9660, "Could not create socket"},
    {9870, "Attempt to added root element to non-empty path"},
    {9877, "This environment is unable to format and/or parse 64-bit integers."},
    {9891, "WARNING: Extremely large security attribute discarded (%d bytes > %d) from \"%s\"."},
    {9892, "Truncated file name '%s' to %d bytes"},
    {9898, "Could not allocate memory for string temporary"},
    {9903, "Deleting temporary log file %s"},
    {9904, "Cannot create log %s"},
    {9905, "No log filename specified."},
    {10500, "Mount point \"%s\", mount options: %s, dev=%d"},
    {11591, "Empty workorder message for target"},
    {11908, "Oracle version %s"},
    {11911, "Point-in-time recovery method is not supported for multiple target restores."},
    {11912, "Exiting due to error in %s of %s (--exit-on-errors option used)"},
    {11913, "Cannot create socket connection object"},
    {11915, "Unable to allocate callback port."},
    {11916, "Specify a value for Point In Time Recovery!"},
    {11918, "Backup piece not found !!"},
    {11919, "Statep was null!!!"},
    {12323, "Timeout on wait for sub-process"},
    {12909, "Error changing current directory to %s"},
    {14191, "You must select atleast database or archivelogs for backup."},
    {14192, "invalid flashback mode received.."},
    {14193, "Recovery value is empty"},
    {14194, "runflags.sFlashbackDB_val is empty"},
    {14195, "Restore point cann't be empty"},
    {14780, "data_regions::flatten(const endoffsets_t &) offset error after generation of buffer"},
    {14783, "data_regions::inflate called with wrong sized data buffer"},
    {14785, "Size of exported metadata for path '%s' is too large (%d).  This item may not be browsable when exported."},
    {14786, "Failed to read symlink /proc/self/exe: %s"},
    {15117, "ctl_connection object '%s' not found"},
    {15118, "Unable to post remote forward message to sup"},
    {15119, "unable to post to sup while starting progress pntar"},
    {15120, "Unable to post to sup while stopping progress pntar"},
    {15124, "Missing required authentication parameter(s): 'id', 'password' and 'account' flags must be specified"},
    {15125, "Specified path '%s' does not exist or is not accessible"},
    {15179, "Received null response message while enquing!"},
    {15180, "Received null response queue while enquing!"},
    {15181, "Enqueue returned %d! while enquing response"},
    {15182, "Null statep while placing message on send_queue"},
    {15183, "Null statep while placing message on recv queue!"},
    {15184, "Null statep while removing message frmo send_queue!"},
    {15185, "null statep while removing message from recv_queue!"},
    {15186, "recv_queuep is null"},
    {15187, "message needs ack, but received null response queue!"},
    {15188, "failed to process message type %d %s"},
    {15189, "invalid message!"},
    {15190, "Null message encountered while processing!"},
    {15192, "Failed to process CTL workorder request response"},
    {15193, "Workorder request failed (Error %d): %s"},
    {15194, "Workorder request failed, invalid response"},
    {15629, "Duplicate entires found in backup.. Please do a full backup before doing an incremental backup."},
    {15630, "pnoracle_assist::assist_restore - corrupted block validation done %d"},
    {15795, "Message is not of a valid workorder message type for target '%s'."},
    {16095, "Unable to send message"},
    {16136, "Setting ctl max message size to %d"},
    {16153, "Cancel request received"},
    {16154, "Unable to initialize socket library"},
    {16158, "Unable to allocate callback port for PID %s."},
    {16159, "Unable to allocate state object for PID %s."},
    {16160, "Timeout waiting on spawn for workorder %s (pid:%s)."},
    {16230, "Internal CTL error: unable to set max message size"},
    {16241, "Internal error: cannot set max CTL message size"},
    {16261, "Unable to browse snapup"},
    {16281, "Not traversing '%s' since it's of type '%s'"},
    {16282, "Not traversing '%s' due to 'one-file-system' flag"},
    {16290, "No scheduled expiration was set."},
    {16496, "Internal message routing error: expected workorder, but received request acknowledgement instead"},
    {16497, "Workorder received is not the response to the original request"},
    {16500, "Failed to convert deprecated workorder section \"%s\" to newer format"},
    {16787, "vardir = %s"},
    {17281, "bindir:'%s'"},
    {17282, "vardir:'%s'"},
    {17283, "sysdir:'%s'"},
    {17284, "hostname:'%s'"},
    {17351, "Could not write process lock file '%s'"},
    {17352, "pnoracle_multiprocesslock error: Could not obtain pnoracle lock"},
    {17353, "pnoracle_multiprocesslock error: Exceeded max retries pnoracle lock"},
    {17355, "You cannot run multiple backup or restore operations on the same database."},
    {17356, "run-before-database script %s requested target '%s' be skipped"},
    {17357, "An incremental backup was requested but a previous full backup could not be located.  Please perform a full backup before any subsequent incremental backups."},
    {17358, "An incremental backup was requested but there is no previous full backup.  Please perform a full backup before any subsequent full backups."},
    {17359, "pnoracle_assist::assist_restore -  hire_new_manager returns %d"},
    {17508, "storageapp: '%s'"},
    {17840, "Attempt to set owner %d:%d on '%s' failed (%d: %s) -- leaving ownership unchanged."},
    {17975, "Unable to create target directory (%s) of a reparse point directory (%s)."},
    {17976, "Unable to restore SymLink's target because during backup either (a) the --dereference flag wasn't specified or (b) the reparse-limit was reached. SymLink=%s, target=%s"},
    {17996, "Illegal script invocation syntax: found %c: characters %s are not allowed."},
    {18465, "RMAN is connecting to the Oracle DB as the DB user '%s'"},
    {18466, "RMAN is connecting to the Oracle DB using OS authentication."},
    {18468, "RMAN is connecting to the RMAN catalog using OS authentication."},
    {18469, "Could not spawn RMAN."},
    {18470, "create_new_workorder: %d"},
    {18471, "create_new_workorder2: %d"},
    {18472, "Turning off encryption for lookup pntars."},
    {18473, "Encryption settings used for lookup pntars."},
    {18825, "Malformed session ticket file '%s' received from TEZ ticket='%s'"},
    {18826, "Wrong hash size=%d"},
    {18827, "Location info and VSR altdata info are inconsistent for '%s', ignoring altdata container id %d"},
    {18836, "No DNS name found for the signing request."},
    {18838, "SSL certificate/key not found or invalid key. '%s' '%s'"},
    {18839, "The flag --%s is no longer supported and will be ignored."},
    {18841, "The secure session ticket has an invalid format."},
    {18994, "Failed to receive greeting message from server"},
    {18995, "Socket closed after attempting to receive greeting message from server"},
    {18996, "Received from TEZ %d:'%s'"},
    {18997, "Received from TEZ %d:'%s'"},
    {19051, "CID list size doesn't match the client list size!"},
    {19052, "Key from plug-in does not match key from plug-in manager ('%s' != '%s')"},
    {19446, "Unable to execute sqlplus, unexpected negative file descriptor."},
    {40012, "Plenor server certificate verification error %d at depth %d: %s"},
    {40125, "Deleted %s"},
    {40258, "%s %s"},
    {40867, "workorder: %s"},
    {41037, "%d: %s"},
    {41038, "Error deleting temporary log file %s"},
    {41039, "One or more I/O error occurred writing to log file %s"},
    {41040, "Unable to extract server address from SSL connection data"},
    {41041, "Certificate could not be verified."},
    {41042, "Certificate issuer '%s' could not be validated."},
    {41043, "Certificate 'from' date is not yet valid."},
    {41044, "Certificate is valid from '%s' to '%s'"},
    {41045, "Certificate usage date is not valid."},
    {41046, "No IP addresses found for the signing request."},
    {41107, "maxstreams=%d"},
    {41108, "no_of_channels=%d"},
    {41109, "ctlusessl=%d"},
    {41179, "Processed %d Reparse Points on %s (%d were non-msft, %d were WinDedup or WinSIS)"},
    {41432, "%s%s%s"},
    {42101, "Cannot find pnagent.cmd under vardir [%s]"},
    {42102, "adhoc_request use ctlcallport[%d]"},
    {42103, "adhoc_request cli.run return code[%d]"},
    {42104, "Could not get adhoc workorder, ctlcallport or --acport=%d may be not correct."},
    {42105, "You cannot create server socket."},
    {42106, "Work order length [%d] equals or exceeds max length [%d]."},
    {42107, "Cannot get database status or database does not start."},
    {42108, "Job canceled by TEZ."},
    {42109, "Invalid message [%d]"},
    {42110, "The value of parameter --no_of_channels is %d, which is greater than real allocated channel(s) %d"},
    {42112, "RMAN is connecting to the Oracle DB as sysbackup."},
    {42113, "invalid flashback mode received."},
    {42241, "Failed to remove certificate lock '%s' - %s"},
    {42242, "The lock doesn't appear to be a directory"},
    {42243, "Removed stale certificate lock '%s'"},
    {42244, "Unable to query certificate lock '%s' object times"},
    {42525, "oracle home is empty, use default oracle user."},
    {42867, "No workorder from TEZ for pntar adhoc, pntar should exit"},
    {43108, "sqlplus cmd:%s var:%s LD_LIBRARY_PATH=%s"},
    {43210, "Failed to consolidate backup on Plenor server"},
    {43351, "Failed to create the snapview. However, the database data has been successfully backed up and is marked as a hidden backup. Restore is available through CLI only. See the plug-in documentation for information about restoring hidden backups."},
    {43537, "Unable to start RMAN: check RMAN related environment parameters%s"},
    {43538, "failed to open rman quit command file"},
    {43539, "Could not spawn RMAN to test RMAN environment."},
    {43701, "agent_message::resolve_client_ip ping to TEZ %s:%s using local IP:%s failed, %s"},
    {44076, "Sending trigger adhoc request to the TEZ"},
    {44077, "Unable to contact the TEZ for trigger adhoc, proceeding with operation"},
    {44078, "Failed to process trigger adhoc equest response"},
    {44079, "Trigger adhoc request failed (Error %d): %s"},
    {44080, "The trigger adhoc message requested a workorder successful, the New WID is %s"},
};

// Number of rows: the bound of every loop and search over kRows and the size of the text index.
constexpr int kRowCount = static_cast<int>(sizeof kRows / sizeof kRows[0]);

// A strcmp usable in constant expressions, for the compile-time sort. It compares bytes as
// unsigned char, as strcmp does, so the order it builds into kByText is the order the run-time
// search in code assumes. A signed comparison would misplace wordings containing bytes above 127.
constexpr int cstrcmp(const char* a, const char* b) {
    while (*a != '\0' && *a == *b) {
        ++a;
        ++b;
    }
    return static_cast<unsigned char>(*a) - static_cast<unsigned char>(*b);
}

// A strlen usable in constant expressions, needed by rowsvalid.
constexpr int cstrlen(const char* s) {
    int n = 0;
    while (s[n] != '\0') ++n;
    return n;
}

// Position of a code in the first or the second array; -1 when that array
// does not number it.
constexpr int slot1(int code) { return code >= 0 && code < msgcatalog::errorcount1 ? code : -1; }

// The second array is read as two runs. A code from code2(0) to code2(split2 - 1) is placed at its
// distance from code2(0). A code from code2(split2) to code2(errorcount2 - 1) is placed at its
// distance from code2(split2) plus split2, so code2(split2) + 3 lands at position split2 + 3. A
// code between the runs or outside both gives -1.
constexpr int slot2(int code) {
    if (code >= msgcatalog::code2(0) && code <= msgcatalog::code2(msgcatalog::split2 - 1)) return code - msgcatalog::code2(0);
    if (code >= msgcatalog::code2(msgcatalog::split2) && code <= msgcatalog::code2(msgcatalog::errorcount2 - 1))
        return code - msgcatalog::code2(msgcatalog::split2) + msgcatalog::split2;
    return -1;
}

// The catalogue's own checks of its rows, so a bad edit fails the build:
// codes ascend and are numbered, and every wording is long enough to be
// told apart from a stray short string (the trace log refuses shorter ones).
constexpr bool rowsvalid() {
    // Strict ascent also forbids duplicate codes, which would let a later row silently overwrite
    // an earlier one's slot in buildlist. The length rule also guarantees that no row has an empty
    // wording, which code relies on when it rejects the empty string.
    for (int r = 0; r < kRowCount; ++r) {
        if (r > 0 && kRows[r].code <= kRows[r - 1].code) return false;
        if (slot1(kRows[r].code) < 0 && slot2(kRows[r].code) < 0) return false;
        if (cstrlen(kRows[r].text) <= 2 || kRows[r].text[0] == '#') return false;
    }
    return true;
}
// A broken rule stops the build with this message, so no run-time check of the rows is needed.
static_assert(rowsvalid(), "catalogue rows must ascend, be numbered and hold real wordings");

template <int N>
struct textlist {
    // One pointer per slot plus one for the terminating null, so errorlist1 and errorlist2 can be
    // walked until null as well as indexed.
    const char* v[N + 1];
};

// slot picks which array is built. Every slot starts as the empty string and the extra last one as
// null; then each row whose code this array numbers puts its wording at that slot. A numbered code
// without a row therefore reads as "", never null. Rows the slot function rejects are skipped,
// since a row need only be numbered by one of the two arrays.
template <int N>
constexpr textlist<N> buildlist(int (*slot)(int)) {
    textlist<N> l{};
    for (int i = 0; i < N; ++i) l.v[i] = "";
    l.v[N] = nullptr;
    for (int r = 0; r < kRowCount; ++r) {
        int s = slot(kRows[r].code);
        // Codes are unique and each slot function is one-to-one over its range, so each slot is
        // written at most once.
        if (s >= 0) l.v[s] = kRows[r].text;
    }
    return l;
}

// Being constexpr, both arrays are built by the compiler and constant-initialized. They are
// therefore complete before any dynamic initialization, including static constructors in other
// files that look up a message.
constexpr textlist<msgcatalog::errorcount1> kList1 = buildlist<msgcatalog::errorcount1>(slot1);
constexpr textlist<msgcatalog::errorcount2> kList2 = buildlist<msgcatalog::errorcount2>(slot2);

// Row numbers ordered by wording, and by code among equal wordings, so the
// last match of a wording is its highest code.
struct textindex {
    // v[k] is the row number of the k-th row in wording order; kRows itself stays in code order.
    int v[kRowCount];
};

// A strict order: textbefore(a, a) is false and never holds both ways, which the insertion sort
// needs in order to stop shifting at an equal entry.
constexpr bool textbefore(int a, int b) {
    int c = cstrcmp(kRows[a].text, kRows[b].text);
    return c < 0 || (c == 0 && kRows[a].code < kRows[b].code);
}

// An insertion sort run by the compiler: each new row index moves left past every placed row that
// should follow it. Rows arrive in ascending code order, so a row never passes an earlier row with
// the same wording, and equal wordings end up adjacent in code order. Its quadratic cost is paid
// only at build time.
constexpr textindex sortbytext() {
    textindex x{};
    for (int i = 0; i < kRowCount; ++i) {
        int j = i;
        // The new row i is compared with the row already at j - 1. Shifting stops at the first row
        // that should stay before it, or at the front.
        while (j > 0 && textbefore(i, x.v[j - 1])) {
            x.v[j] = x.v[j - 1];
            --j;
        }
        x.v[j] = i;
    }
    return x;
}

// Example: the three rows worded "%s %s" (7450, 9072 and 40258) sit next to each other in that
// order, so the last of them is 40258.
constexpr textindex kByText = sortbytext();

}  // namespace

// The public pointers name the compile-time arrays directly, so nothing is built at run time.
const char* const* const msgcatalog::errorlist1 = kList1.v;
const char* const* const msgcatalog::errorlist2 = kList2.v;
// rows exposes kRows in ascending code order, and rowcount is its length.
const msgcatalog_row* const msgcatalog::rows = kRows;
const int msgcatalog::rowcount = kRowCount;

// True for every code an array numbers, even one without a row whose text is then empty; it agrees
// with text returning non-null.
bool msgcatalog::exists(int code) { return slot1(code) >= 0 || slot2(code) >= 0; }

// Three outcomes: the wording for a code with a row, "" for a numbered code without one, and null
// for a code neither array numbers. The first array is checked first, so a code it numbers is
// answered from it even if the second also numbers it.
const char* msgcatalog::text(int code) {
    int s = slot1(code);
    if (s >= 0) return kList1.v[s];
    s = slot2(code);
    if (s >= 0) return kList2.v[s];
    return nullptr;
}

// Reverse lookup by exact wording, bytes compared as strcmp does. Null and empty text give -1
// without searching. When several codes share a wording, the highest is returned; the I/O error
// wording shared by 5735, 5736 and 5737 gives 5737.
int msgcatalog::code(const char* text) {
    if (text == nullptr || *text == '\0') return -1;
    // First position whose wording sorts after the text; the one before it
    // is the last row holding the text, if any does.
    int lo = 0, hi = kRowCount;
    // Upper-bound search over kByText: a position whose wording sorts at or before text sends the
    // search right, so lo ends just past every equal wording.
    while (lo < hi) {
        int mid = lo + (hi - lo) / 2;
        if (strcmp(kRows[kByText.v[mid]].text, text) <= 0)
            lo = mid + 1;
        else
            hi = mid;
    }
    // Only the entry just before lo can hold the text. When it differs, or lo is 0 because every
    // wording sorts after text, the wording is not in the catalogue. Example: for "%s %s", lo
    // stops just after 40258, which is returned.
    if (lo > 0 && strcmp(kRows[kByText.v[lo - 1]].text, text) == 0) return kRows[kByText.v[lo - 1]].code;
    return -1;
}
