"""The store writes only through what the user running it controls.

A program folder or a file of another user, in a shared configuration folder open to all, is refused
with the owner named, and so is a symbolic link of another user; root, storing with a user's home,
follows that user's link only to what the user owns."""

import os
import stat
import signal
import subprocess

from dialogue import RUN_TIMEOUT, main, store_failed, success
from store_fixture import (NOBODY, OTHER_USER, PREVIOUS, SHARED_GROUP, StoreTestCase,
                           become_nobody, become_user, stopped_at, strace_injecting,
                           strace_prefix, wait_until_stopped)

ROOT_SECRET = b"root's own secret"
# The user who stores, when that is not root; nobody is the other user, who has a name.
STORER = OTHER_USER
NOBODY_NAMED = f"nobody (uid {NOBODY})"


def make_folder(path, owner, mode):
    os.mkdir(path)
    os.chown(path, owner, owner)
    os.chmod(path, mode)


def make_file(path, owner, mode, content=PREVIOUS):
    with open(path, "wb") as f:
        f.write(content)
    os.chown(path, owner, owner)
    os.chmod(path, mode)


def folder_and_file(folder_owner, folder_mode, file_owner=None, file_mode=0o600, group=None):
    """A scene maker (see test_a_shared_configuration_folder): the program folder of the given
    owner and mode, with config.json of its owner and mode unless that is None, both of
    `group` when it is given."""
    def make(folder, mine):
        config_file = os.path.join(folder, "config.json")
        make_folder(folder, folder_owner, folder_mode)
        if file_owner is not None:
            make_file(config_file, file_owner, file_mode)
        for path, owner in ((folder, folder_owner), (config_file, file_owner)):
            if group is not None and owner is not None:
                os.chown(path, owner, group)
        return config_file, None if file_owner is None else PREVIOUS
    return make


def make_link(path, target, owner):
    os.symlink(target, path)
    os.lchown(path, owner, owner)


class Owners(StoreTestCase):

    def setUp(self):
        super().setUp()
        self.require_root("to give files to other users")
        self.program = self.program_for_nobody()

    def scene(self, name):
        """A folder of its own for one case."""
        base = os.path.join(self.root, name.replace(" ", "-").replace("'", ""))
        os.mkdir(base)
        return base

    def store_as_user(self, config_home):
        """Stores as STORER, a member of SHARED_GROUP, with a shared configuration folder."""
        return self.run_store(preexec_fn=lambda: become_user(STORER, groups=[SHARED_GROUP]),
                              program=self.program,
                              env={"XDG_CONFIG_HOME": config_home})

    def store_as_root(self, home):
        """Stores as root with a user's home and no XDG_CONFIG_HOME."""
        return self.run_store(program=self.program, env={"HOME": home, "XDG_CONFIG_HOME": None})

    def shared_config_home(self, base):
        shared = os.path.join(base, "shared")
        make_folder(shared, 0, 0o1777)
        return shared, os.path.join(shared, "tessaral-uploader")

    def test_a_shared_configuration_folder(self):
        # name, the scene maker (given the program folder and a folder of the storer's, it
        # makes the scene and returns the file a store writes and what that holds before, None
        # when it is new), the error (None: the store succeeds)
        def link_to_my_file(link_owner, folder_mode):
            def make(folder, mine):
                make_folder(folder, STORER, folder_mode)
                make_file(os.path.join(mine, "target.json"), STORER, 0o600)
                make_link(os.path.join(folder, "config.json"), os.path.join(mine, "target.json"),
                          link_owner)
                return os.path.join(mine, "target.json"), PREVIOUS
            return make

        def others_link_to_my_folder(folder, mine):
            # Open to all but not sticky: in a sticky folder the kernel may refuse to follow the
            # link itself (fs.protected_symlinks), before the program sees it.
            os.chmod(os.path.dirname(folder), 0o777)
            make_folder(os.path.join(mine, "folder"), STORER, 0o700)
            make_link(folder, os.path.join(mine, "folder"), NOBODY)
            return os.path.join(mine, "folder", "config.json"), None

        cases = [
            ("another user's folder and file, open to all",
             folder_and_file(NOBODY, 0o777, NOBODY, 0o666),
             "open {folder}: folder owned by another user, " + NOBODY_NAMED),
            ("another user's folder and file, shared with a group of the user's",
             folder_and_file(NOBODY, 0o770, NOBODY, 0o660, SHARED_GROUP),
             "open {folder}: folder owned by another user, " + NOBODY_NAMED),
            ("another user's empty folder", folder_and_file(NOBODY, 0o777),
             "open {folder}: folder owned by another user, " + NOBODY_NAMED),
            ("another user's file in the user's folder",
             folder_and_file(STORER, 0o700, NOBODY, 0o666),
             "open {folder}/config.json: file owned by another user, " + NOBODY_NAMED),
            # The user left the folder open to all, and another user put a link in it.
            ("another user's link at the file's place", link_to_my_file(NOBODY, 0o777),
             "open {folder}/config.json: symbolic link owned by another user, "
             + NOBODY_NAMED),
            ("another user's link as the program folder", others_link_to_my_folder,
             "open {folder}: symbolic link owned by another user, " + NOBODY_NAMED),
            ("the user's own folder", folder_and_file(STORER, 0o700, STORER, 0o600), None),
            ("root's link to the user's file", link_to_my_file(0, 0o700), None),
        ]
        for name, make, error in cases:
            with self.subTest(name):
                base = self.scene(name)
                shared, folder = self.shared_config_home(base)
                mine = os.path.join(base, "mine")
                make_folder(mine, STORER, 0o700)
                written, content = make(folder, mine)
                outcome = self.store_as_user(shared)
                if error is None:
                    self.assertEqual(self.expected_dialogue + success(), outcome.stdout)
                    with open(written, "rb") as f:
                        self.assertEqual(self.expected_file().encode(), f.read())
                    self.assertEqual(STORER, os.stat(written).st_uid)
                    continue
                self.assertEqual(
                    self.expected_dialogue + store_failed(error.format(folder=folder)),
                    outcome.stdout)
                self.assertEqual(2, outcome.returncode)
                if content is None:
                    self.assertFalse(os.path.lexists(written))
                else:
                    with open(written, "rb") as f:
                        self.assertEqual(content, f.read())

    def test_the_owner_rule_holds_above_the_program_folder(self):
        # name, who stores (None: root), the scene maker (given the base folder, it returns the
        # configuration folder, as HOME's .config for root and as XDG_CONFIG_HOME for the user),
        # the error (None: stored); {base} in the error is the base folder.
        def users_link_to_roots_folder(base):
            home = os.path.join(base, "home")
            make_folder(home, NOBODY, 0o700)
            make_folder(os.path.join(base, "root-only"), 0, 0o700)
            make_link(os.path.join(home, ".config"), os.path.join(base, "root-only"), NOBODY)
            return home

        def users_link_to_users_folder(base):
            home = os.path.join(base, "home")
            make_folder(home, NOBODY, 0o700)
            make_folder(os.path.join(home, "dotfiles"), NOBODY, 0o700)
            make_link(os.path.join(home, ".config"), os.path.join(home, "dotfiles"), NOBODY)
            return home

        def third_users_folder_in_users_home(base):
            home = os.path.join(base, "home")
            make_folder(home, NOBODY, 0o777)
            make_folder(os.path.join(home, ".config"), OTHER_USER, 0o700)
            return home

        def others_link_above(base):
            make_folder(os.path.join(base, "open"), 0, 0o777)
            make_folder(os.path.join(base, "mine"), STORER, 0o700)
            make_link(os.path.join(base, "open", "config"), os.path.join(base, "mine"), NOBODY)
            return os.path.join(base, "open", "config")

        def others_folder_above(base):
            make_folder(os.path.join(base, "theirs"), NOBODY, 0o777)
            make_folder(os.path.join(base, "theirs", "mine"), STORER, 0o700)
            return os.path.join(base, "theirs", "mine")

        cases = [
            ("root through a user's link to a folder of root's", None, users_link_to_roots_folder,
             "open {base}/home/.config: symbolic link owned by " + NOBODY_NAMED
             + " names a file in a folder owned by root (uid 0)"),
            ("root through a user's link to the user's folder", None,
             users_link_to_users_folder, None),
            ("root through a third user's folder in a user's home", None,
             third_users_folder_in_users_home,
             f"open {{base}}/home/.config: folder owned by uid {OTHER_USER} below a folder "
             "owned by " + NOBODY_NAMED),
            ("a user through another user's link above the folder", STORER, others_link_above,
             "open {base}/open/config: symbolic link owned by another user, " + NOBODY_NAMED),
            ("a user through another user's folder above the folder", STORER,
             others_folder_above,
             "open {base}/theirs: folder owned by another user, " + NOBODY_NAMED),
        ]
        for name, storer, make, error in cases:
            with self.subTest(name):
                base = self.scene(name)
                config_home = make(base)
                if storer is None:
                    outcome = self.store_as_root(config_home)
                    config_home = os.path.join(config_home, ".config")
                else:
                    outcome = self.store_as_user(config_home)
                folder = os.path.join(config_home, "tessaral-uploader")
                if error is None:
                    self.assertEqual(self.expected_dialogue + success(), outcome.stdout)
                    with open(os.path.join(folder, "config.json"), "rb") as f:
                        self.assertEqual(self.expected_file().encode(), f.read())
                    continue
                self.assertEqual(
                    self.expected_dialogue + store_failed(error.format(base=base)),
                    outcome.stdout)
                self.assertEqual(2, outcome.returncode)
                # The folder the run made went again with its failure.
                self.assertFalse(os.path.lexists(folder), folder)

    def test_root_with_a_users_home_follows_their_links_only_to_what_they_own(self):
        # name, the link's target (given the home's base folder), the error (None: stored)
        cases = [
            ("to a file only root may read", "secret.json",
             "open {file}: symbolic link owned by " + NOBODY_NAMED
             + " names a file owned by root (uid 0)"),
            ("to a file of the user's", "home/dotfiles/tessaral.json", None),
            ("to a new file in a folder of root's", "root-only/new.json",
             "open {file}: symbolic link owned by " + NOBODY_NAMED
             + " names a file in a folder owned by root (uid 0)"),
            ("to a new file in a folder of the user's", "home/dotfiles/new.json", None),
        ]
        for name, target, error in cases:
            with self.subTest(name):
                base = self.scene(name)
                home = os.path.join(base, "home")
                make_folder(home, NOBODY, 0o700)
                make_folder(os.path.join(home, ".config"), NOBODY, 0o700)
                folder = os.path.join(home, ".config", "tessaral-uploader")
                make_folder(folder, NOBODY, 0o700)
                make_folder(os.path.join(home, "dotfiles"), NOBODY, 0o700)
                make_file(os.path.join(home, "dotfiles", "tessaral.json"), NOBODY, 0o640)
                make_file(os.path.join(base, "secret.json"), 0, 0o600, ROOT_SECRET)
                make_folder(os.path.join(base, "root-only"), 0, 0o700)
                config_file = os.path.join(folder, "config.json")
                make_link(config_file, os.path.join(base, target), NOBODY)
                before = os.lstat(os.path.join(base, target)) if os.path.lexists(
                    os.path.join(base, target)) else None
                outcome = self.store_as_root(home)
                written = os.path.join(base, target)
                if error is None:
                    self.assertEqual(self.expected_dialogue + success(), outcome.stdout)
                    with open(written, "rb") as f:
                        self.assertEqual(self.expected_file().encode(), f.read())
                    if before is not None:
                        after = os.stat(written)
                        self.assertEqual((NOBODY, 0o640),
                                         (after.st_uid, stat.S_IMODE(after.st_mode)))
                    continue
                self.assertEqual(
                    self.expected_dialogue + store_failed(error.format(file=config_file)),
                    outcome.stdout)
                self.assertEqual(2, outcome.returncode)
                with open(os.path.join(base, "secret.json"), "rb") as f:
                    self.assertEqual(ROOT_SECRET, f.read())
                self.assertEqual([], os.listdir(os.path.join(base, "root-only")))

    def test_root_with_a_users_home_makes_what_the_user_could_have_made(self):
        base = self.scene("new")
        home = os.path.join(base, "home")
        make_folder(home, NOBODY, 0o700)
        make_folder(os.path.join(home, ".config"), NOBODY, 0o700)
        folder = os.path.join(home, ".config", "tessaral-uploader")
        config_file = os.path.join(folder, "config.json")
        outcome = self.store_as_root(home)
        self.assertEqual(self.expected_dialogue + success(), outcome.stdout)
        for path, mode in ((folder, 0o700), (config_file, 0o600)):
            status = os.stat(path)
            self.assertEqual((NOBODY, NOBODY, mode),
                             (status.st_uid, status.st_gid, stat.S_IMODE(status.st_mode)), path)
        # The user's own next run may replace what root made.
        outcome = self.run_store(preexec_fn=become_nobody, program=self.program,
                                 env={"HOME": home, "XDG_CONFIG_HOME": None})
        self.assertEqual(self.expected_dialogue + success(), outcome.stdout)
        with open(config_file, "rb") as f:
            self.assertEqual(self.expected_file().encode(), f.read())

    def test_a_folder_root_could_not_give_the_user_goes_again(self):
        # Left root's, it would refuse every later run of the user's.
        self.require_strace()
        base = self.scene("unowned")
        home = os.path.join(base, "home")
        make_folder(home, NOBODY, 0o700)
        make_folder(os.path.join(home, ".config"), NOBODY, 0o700)
        folder = os.path.join(home, ".config", "tessaral-uploader")
        outcome = self.run_store(program=self.program,
                                 args=strace_injecting(os.devnull, "fchown:error=EPERM:when=1"),
                                 env={"HOME": home, "XDG_CONFIG_HOME": None})
        self.assertEqual(self.expected_dialogue
                         + store_failed(f"chown {folder}: operation not permitted"),
                         outcome.stdout)
        self.assertEqual([], os.listdir(os.path.join(home, ".config")))

    def test_root_takes_nothing_from_a_file_the_user_swaps_in_during_the_store(self):
        # Root follows the user's link to the user's own file; while root makes the new file,
        # the user puts a hard link to a file of root's, with an attribute, in its place.
        self.require_strace()
        base = self.scene("swap")
        home = os.path.join(base, "home")
        make_folder(home, NOBODY, 0o700)
        make_folder(os.path.join(home, ".config"), NOBODY, 0o700)
        folder = os.path.join(home, ".config", "tessaral-uploader")
        make_folder(folder, NOBODY, 0o700)
        dotfiles = os.path.join(home, "dotfiles")
        make_folder(dotfiles, NOBODY, 0o700)
        target = os.path.join(dotfiles, "tessaral.json")
        make_file(target, NOBODY, 0o640)
        config_file = os.path.join(folder, "config.json")
        make_link(config_file, target, NOBODY)
        secret = os.path.join(base, "secret.json")
        make_file(secret, 0, 0o600, ROOT_SECRET)
        os.setxattr(secret, "user.secret", b"root's attribute")
        stdin, self.expected_dialogue = self.dialogue()
        with subprocess.Popen(
                strace_prefix(os.path.join(base, "trace"), *stopped_at("fchown")) + [self.program],
                stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                env=self.store_environment(traced=True, HOME=home, XDG_CONFIG_HOME=None),
                cwd=self.root) as tracer:
            try:
                tracer.stdin.write(stdin.encode())
                tracer.stdin.close()
                # Stopped once the new file has its owner.
                pid = wait_until_stopped(os.path.join(base, "trace"), tracer)
                os.link(secret, target + ".swap")
                os.rename(target + ".swap", target)
                os.kill(pid, signal.SIGCONT)
                stdout = tracer.stdout.read().decode()
                tracer.wait(timeout=RUN_TIMEOUT)
            finally:
                if tracer.poll() is None:
                    tracer.kill()
        self.assertEqual(self.expected_dialogue + store_failed(
            f"open {config_file}: replaced by another file during the store"), stdout)
        self.assertEqual(2, tracer.returncode)
        self.assertEqual(os.stat(secret).st_ino, os.stat(target).st_ino)
        with open(secret, "rb") as f:
            self.assertEqual(ROOT_SECRET, f.read())
        self.assertEqual(["tessaral.json"], os.listdir(dotfiles))


if __name__ == "__main__":
    main()
