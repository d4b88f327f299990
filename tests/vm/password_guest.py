"""The password prompt in the guest: polkit's own text authentication agent
(pkttyagent) answers for the user, the way a desktop's agent shows its
dialog, on top of the disk service of udisks_guest.

The user "wren" is an administrator (a member of the group that polkit's
default admin rule names) with a password; the policy is a desktop's for a
removable disk in an active session: every udisks2 action allowed, opening
the raw disk only after the administrator's password, kept for a while.
Without a logind session the agent is registered for the driver's own
process. It talks on a pseudo-terminal of its own (util-linux's `script`);
a typist on the root side waits for each password prompt, with the
terminal's echo off (the agent drops any input typed before that), and
types what the step asks for: a password and Enter, Ctrl-C or Ctrl-D.
"""

# Programs from the build machine: the agent, the set-uid helper it starts
# to check a password through PAM, PAM's Unix module, the terminal maker,
# util-linux's setpriv (busybox's cannot change the user).
PROGRAMS = ["/usr/bin/pkttyagent", "/usr/lib/polkit-1/polkit-agent-helper-1",
            "/lib/x86_64-linux-gnu/security/pam_unix.so", "/usr/bin/script", "/usr/bin/setpriv",
            "/usr/bin/env"]

# The helper's PAM service: the password of /etc/shadow, what Debian's
# common-auth and common-account come to on a machine without other modules.
PAM_SERVICE = "auth required pam_unix.so\naccount required pam_unix.so\n"

# The administrator's password.
PASSWORD = "wren-stick-2026"


def add(fs):
    for program in PROGRAMS:
        fs.add_program(program)
    fs.add_text("/etc/pam.d/polkit-1", PAM_SERVICE, mode=0o644)


GUEST = r"""
# password_user PASSWORD: wren becomes an administrator with this password;
# the policy asks for it before the raw disk is opened, and keeps it.
password_user() {
  mkdir -p /dev/pts && mount -t devpts devpts /dev/pts || fail "mounting /dev/pts"
  grep -q '^sudo:' /etc/group || echo "sudo:x:27:wren" >>/etc/group
  echo "wren:$(mkpasswd -m sha512 "$1"):20000:0:99999:7:::" >/etc/shadow
  chmod 600 /etc/shadow
  cat >/etc/polkit-1/rules.d/50-wren-test.rules <<EOF
polkit.addRule(function(action, subject) {
  if (subject.user != "wren" || action.id.indexOf("org.freedesktop.udisks2.") != 0) return undefined;
  if (action.id.indexOf("org.freedesktop.udisks2.open-device") == 0) return polkit.Result.AUTH_ADMIN_KEEP;
  return polkit.Result.YES;
});
EOF
  sleep 2
}

# Waits until the agent shows a password prompt and has turned its
# terminal's echo off, then types $1 there ("ctrl-c", "ctrl-d" or a
# password and Enter); the same at every later prompt.
agent_typist() {
  exec 4>/tmp/agent.in
  typed=0
  while :; do
    # Only the log is read between prompts: this runs for the whole of a
    # window's flow, on the same emulated processors.
    shown=$(grep -c "Password:" /tmp/agent.log)
    if [ "$shown" -gt "$typed" ]; then
      pid=$(cat /tmp/agent.pid 2>/dev/null)
      tty=$(readlink "/proc/$pid/fd/0" 2>/dev/null)
      if [ -n "$tty" ] && stty -F "$tty" 2>/dev/null | grep -q -- '-echo\b'; then
        typed=$shown
        case "$1" in
          ctrl-c) printf '\003' >&4 ;;
          ctrl-d) printf '\004' >&4 ;;
          *) printf '%s\n' "$1" >&4 ;;
        esac
        echo "(typed $1 at prompt $typed)" >>/tmp/agent.typed
      fi
    fi
    sleep 0.1
  done
}

# agent_begin ANSWER: a fresh log and terminal input for the agent, and the
# typist that types ANSWER at each of its prompts.
agent_begin() {
  rm -f /tmp/agent.in /tmp/agent.ready /tmp/agent.pid /tmp/agent.typed
  mkfifo /tmp/agent.in /tmp/agent.ready
  : >/tmp/agent.log
  chown 1000:1000 /tmp/agent.in /tmp/agent.ready /tmp/agent.log
  agent_typist "$1" &
  typist=$!
}

# agent_for PID: polkit's text agent, as the user, registered for the
# user's process PID on a terminal of its own (output in /tmp/agent.log);
# returns once polkit has the agent (it closes the notify descriptor). A
# background job starts with Ctrl-C ignored; the agent gets it back, as in
# a person's terminal.
agent_for() {
  /usr/bin/setpriv --reuid=1000 --regid=1000 --clear-groups env HOME=/home/wren \
    script -qfc "echo \$\$ >/tmp/agent.pid; exec 3>/tmp/agent.ready
                 exec /usr/bin/env --default-signal=INT pkttyagent --process $1 --notify-fd 3" \
    /dev/null </tmp/agent.in >>/tmp/agent.log 2>&1 &
  timeout 120 cat /tmp/agent.ready
  kill -0 "$(cat /tmp/agent.pid 2>/dev/null)" 2>/dev/null || { echo "the agent did not start:"; cat /tmp/agent.log; return 1; }
}

# agent_end: stops the agent and the typist and shows what the agent showed.
agent_end() {
  pid=$(cat /tmp/agent.pid 2>/dev/null)
  [ -n "$pid" ] && kill "$pid" 2>/dev/null
  kill "$typist" 2>/dev/null
  wait "$typist" 2>/dev/null
  echo "agent:"; tr -d '\r' </tmp/agent.log; cat /tmp/agent.typed 2>/dev/null
}

# agent_run ANSWER COMMAND...: COMMAND as the user, polkit's text agent
# registered for its process beforehand and ANSWER typed at each of the
# agent's prompts. What the agent showed is in /tmp/agent.log afterwards,
# the command's output in /tmp/driver.log.
agent_run() {
  agent_begin "$1"; shift
  rm -f /tmp/driver.pid /tmp/driver.go
  mkfifo /tmp/driver.go
  chown 1000:1000 /tmp/driver.go
  # The user's shell waits until the agent is registered for it, then
  # becomes the command: the same process, so the agent answers for the
  # command's calls.
  (set -o pipefail
   /usr/bin/setpriv --reuid=1000 --regid=1000 --clear-groups env HOME=/home/wren sh -c '
     echo $$ >/tmp/driver.pid
     read go </tmp/driver.go
     [ "$go" = go ] || exit 3
     exec "$@"' sh "$@" 2>&1 | tee /tmp/driver.log) &
  job=$!
  for _ in $(seq 1 100); do [ -s /tmp/driver.pid ] && break; sleep 0.1; done
  if agent_for "$(cat /tmp/driver.pid)"; then echo go >/tmp/driver.go; else echo stop >/tmp/driver.go; fi
  # A person may take their time; this one types at once, so a run that
  # still waits after a few minutes waits for nothing.
  (sleep 180; echo "still running after 180 s: given up"; ps; kill "$(cat /tmp/driver.pid)") &
  watchdog=$!
  wait $job
  status=$?
  kill "$watchdog" 2>/dev/null
  wait "$watchdog" 2>/dev/null
  agent_end
  [ $status = 0 ] && return 0
  echo "udisksd:"; tail -30 /tmp/udisksd.log; echo "polkitd:"; tail -10 /tmp/polkitd.log
  return 1
}

# agent_driver ANSWER ARGS...: the driver (wren-vm-driver ARGS) that way.
agent_driver() { answer=$1; shift; agent_run "$answer" /usr/bin/wren-vm-driver "$@"; }

# How many times the agent asked for a password in the last run.
agent_asked() { grep -c "AUTHENTICATING FOR" /tmp/agent.log; }

# The stick's first 4 MiB, read from the medium.
stick_head() { echo 3 >/proc/sys/vm/drop_caches; head -c 4194304 "/dev/$1" | md5sum; }
"""


def steps(name, serial, password=PASSWORD):
    """Without an agent, refused with what a person reads; a prompt given up
    (Ctrl-C, Ctrl-D) and a wrong password, each asked once and refused, the
    stick unchanged. Then the right password: the whole fresh preparation,
    the password asked for once."""
    no_agent = ("Opening /dev/$s needs an administrator's password, but no password dialog could be shown "
                "(no polkit authentication agent is running): start Wren USB from a desktop session, or start it "
                "as root")
    # The text agent answers neither a given-up prompt nor a wrong password
    # as dismissed: udisks2 reports both as a plain refusal, as it does the
    # policy's no; polkit said beforehand that it would ask, so the program
    # knows it was the password.
    not_given = "The administrator's password was not given or not accepted; nothing was changed"
    return f"""
s=$(wait_stick) || fail "the stick did not appear"
wait_parts $s || fail "the stick shows no partitions"
say "STICK $s"
start_udisks
password_user '{password}'
before=$(stick_head $s)
user_driver refused /payload/installer.iso {serial} "{no_agent}" exact || fail "without an agent"
[ "$(stick_head $s)" = "$before" ] || fail "the preparation without an agent changed the stick"
for answer in ctrl-c ctrl-d not-the-password; do
  agent_driver $answer refused /payload/installer.iso {serial} "{not_given}" exact || fail "the prompt answered with $answer"
  [ "$(agent_asked)" = 1 ] || fail "the agent asked $(agent_asked) times for one opening ($answer)"
  [ "$(stick_head $s)" = "$before" ] || fail "the preparation refused after $answer changed the stick"
done
grep -q "AUTHENTICATION FAILED" /tmp/agent.log || fail "the agent did not take the wrong password for wrong"
say "REFUSED, NOTHING WRITTEN"
agent_driver '{password}' prepare fresh /payload/installer.iso {serial} "{name}" udisks || fail "the fresh preparation"
[ "$(agent_asked)" = 1 ] || fail "the agent asked $(agent_asked) times during one preparation"
grep -q "AUTHENTICATION COMPLETE" /tmp/agent.log || fail "the agent did not complete the authentication"
gone $s || fail "$s is still in /sys/block after the power-off"
say "PREPARED, ASKED ONCE, GONE $s"
"""
