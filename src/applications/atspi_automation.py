# Accessibility script of the application tools (Linux, AT-SPI).
#
# Run as: python3 -I tarvo-app-automation-v1.py < <base64 JSON request>
# Writes one line of JSON to standard output: {"ok": true, ...} with exit
# code 0, or {"ok": false, "error": text} with exit code 1.
#
# Every check the desktop made before starting this script is made again
# here, against the live process and the grant file on disk, right before
# anything is read or done.
import base64
import errno
import hashlib
import json
import os
import sys
import warnings

# Some interface getters are marked deprecated in newer AT-SPI releases; the
# warnings would only clutter the captured error output.
warnings.filterwarnings("ignore", category=DeprecationWarning)

PROTECTED_PLACEHOLDER = "[受保护输入]"
MAX_VISITED = 512
MAX_QUEUED = 1024
MAX_PARENT_HOPS = 16
NAME_UNITS = 100
VALUE_UNITS = 200
# The reply must stay below the desktop's 131072-byte output capture, or it
# could not be read at all; the walk stops near this size and says so.
REPLY_BUDGET_BYTES = 120 * 1024
TICKS_AT_UNIX_EPOCH = 621355968000000000


class Refusal(Exception):
    pass


def os_error_text(code):
    return "%s (os error %d)" % (os.strerror(code), code)


def cut_units(text, units):
    # Counted in UTF-16 code units, as the Windows script counts them.
    encoded = text.encode("utf-16-le", "surrogatepass")
    if len(encoded) <= units * 2:
        return text
    return encoded[: units * 2].decode("utf-16-le", "ignore")


def name_hash(text):
    digest = hashlib.sha256(text.encode("utf-8", "surrogatepass")).digest()
    return base64.b64encode(digest).decode("ascii")


def expected_path(request):
    exe = str(request.get("exe", ""))
    exe = exe.replace("\\\\?\\UNC\\", "\\\\")
    return exe.replace("\\\\?\\", "")


# ---- Grant ----

def grant_entries(document):
    for entry in document if isinstance(document, list) else []:
        if isinstance(entry, dict):
            yield entry.get("id"), entry.get("sha256"), entry.get("control")
        elif isinstance(entry, list) and len(entry) == 5:
            yield entry[0], entry[3], entry[4]


def same_text(a, b):
    return isinstance(a, str) and isinstance(b, str) and a.lower() == b.lower()


def check_grant(request):
    with open(str(request.get("grantFile", "")), "r", encoding="utf-8") as f:
        document = json.load(f)
    matches = [
        1 for gid, sha, control in grant_entries(document)
        if same_text(gid, request.get("grantId")) and control is True and same_text(sha, request.get("sha256"))
    ]
    if len(matches) != 1:
        raise Refusal("软件授权已撤销或已变化")


# ---- Processes ----

def process_exe(pid):
    try:
        return os.readlink("/proc/%d/exe" % pid)
    except FileNotFoundError:
        raise Refusal(os_error_text(errno.ESRCH))
    except ProcessLookupError:
        raise Refusal(os_error_text(errno.ESRCH))


def process_stat_fields(pid):
    with open("/proc/%d/stat" % pid, "rb") as f:
        data = f.read().decode("utf-8", "replace")
    # The command name may hold spaces and parentheses: split after the last ")".
    return data[data.rindex(")") + 2:].split()


def boot_time():
    with open("/proc/stat", "r") as f:
        for line in f:
            if line.startswith("btime "):
                return int(line.split()[1])
    return 0


def start_ticks(pid):
    fields = process_stat_fields(pid)
    started = int(fields[19])  # clock ticks after boot
    hz = os.sysconf("SC_CLK_TCK")
    return str(TICKS_AT_UNIX_EPOCH + boot_time() * 10000000 + started * 10000000 // hz)


def parent_pid(pid):
    return int(process_stat_fields(pid)[1])


def file_sha256(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        while True:
            block = f.read(65536)
            if not block:
                break
            h.update(block)
    return h.hexdigest()


def check_process(pid, request, exe):
    if process_exe(pid) != exe:
        raise Refusal("目标进程不属于已授权软件")
    # The image the process runs, even when the path now names another file.
    if file_sha256("/proc/%d/exe" % pid).lower() != str(request.get("sha256", "")).lower():
        raise Refusal("软件已更新，请重新授权")
    wanted = request.get("startTicks")
    if isinstance(wanted, str) and wanted and start_ticks(pid) != wanted:
        raise Refusal("目标进程已变化，请重新观察")


class ProcessRule:
    """Which processes may contribute elements: the target, and processes of
    the same executable that descend from it within 16 hops."""

    def __init__(self, target, exe):
        self.target = target
        self.exe = exe
        self.known = {target: True}
        self.bus_pids = {}

    def element_pid(self, element):
        # Every element of one bus connection belongs to the same process:
        # ask the bus once per connection instead of once per element.
        try:
            bus = element.app.bus_name
        except Exception:
            return element.get_process_id()
        if bus not in self.bus_pids:
            self.bus_pids[bus] = element.get_process_id()
        return self.bus_pids[bus]

    def allowed(self, pid):
        if pid not in self.known:
            self.known[pid] = self._decide(pid)
        return self.known[pid]

    def _decide(self, pid):
        try:
            if os.readlink("/proc/%d/exe" % pid) != self.exe:
                return False
            current = pid
            for _ in range(MAX_PARENT_HOPS):
                current = parent_pid(current)
                if current <= 0:
                    return False
                if current == self.target:
                    return True
            return False
        except Exception:
            return False


# ---- AT-SPI ----

def atspi():
    import gi
    gi.require_version("Atspi", "2.0")
    from gi.repository import Atspi
    return Atspi


def applications_of(Atspi, pid):
    desktop = Atspi.get_desktop(0)
    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        if app is None:
            continue
        try:
            if app.get_process_id() == pid:
                yield app
        except Exception:
            continue


def main_window(Atspi, pid):
    """The process's first showing top-level window, or None."""
    fallback = None
    for app in applications_of(Atspi, pid):
        for i in range(app.get_child_count()):
            window = app.get_child_at_index(i)
            if window is None:
                continue
            states = window.get_state_set()
            if states.contains(Atspi.StateType.SHOWING):
                if states.contains(Atspi.StateType.ACTIVE):
                    return window
                if fallback is None:
                    fallback = window
    return fallback


ROLE_TYPES = {
    "PUSH_BUTTON": "Button", "TOGGLE_BUTTON": "Button", "BUTTON": "Button",
    "TEXT": "Edit", "PASSWORD_TEXT": "Edit", "ENTRY": "Edit", "SPIN_BUTTON": "Spinner",
    "FRAME": "Window", "WINDOW": "Window", "DIALOG": "Window", "ALERT": "Window", "FILE_CHOOSER": "Window",
    "LIST": "List", "LIST_BOX": "List", "LIST_ITEM": "ListItem",
    "CHECK_BOX": "CheckBox", "CHECK_MENU_ITEM": "MenuItem", "RADIO_BUTTON": "RadioButton",
    "RADIO_MENU_ITEM": "MenuItem", "COMBO_BOX": "ComboBox", "MENU": "Menu", "MENU_BAR": "MenuBar",
    "MENU_ITEM": "MenuItem", "POPUP_MENU": "Menu", "LABEL": "Text", "STATIC": "Text", "HEADING": "Text",
    "PARAGRAPH": "Text", "PAGE_TAB": "TabItem", "PAGE_TAB_LIST": "Tab", "TABLE": "Table",
    "TREE_TABLE": "Tree", "TREE": "Tree", "TREE_ITEM": "TreeItem", "TABLE_CELL": "DataItem",
    "TABLE_ROW": "DataItem", "TABLE_COLUMN_HEADER": "Header", "TABLE_ROW_HEADER": "Header",
    "SCROLL_BAR": "ScrollBar", "SCROLL_PANE": "Pane", "VIEWPORT": "Pane", "PANEL": "Pane", "FILLER": "Pane",
    "SPLIT_PANE": "Pane", "INTERNAL_FRAME": "Pane", "SLIDER": "Slider", "PROGRESS_BAR": "ProgressBar",
    "TOOL_BAR": "ToolBar", "TOOL_TIP": "ToolTip", "STATUS_BAR": "StatusBar", "IMAGE": "Image",
    "ICON": "Image", "SEPARATOR": "Separator", "LINK": "Hyperlink", "DOCUMENT_FRAME": "Document",
    "DOCUMENT_WEB": "Document", "DOCUMENT_TEXT": "Document", "CALENDAR": "Calendar", "GROUPING": "Group",
    "TITLE_BAR": "TitleBar", "HEADER": "Header",
}


def control_type(Atspi, element):
    role = element.get_role()
    name = role.value_nick.upper().replace("-", "_") if hasattr(role, "value_nick") else str(role)
    return "ControlType." + ROLE_TYPES.get(name, "Custom")


def runtime_id(element):
    try:
        return "%s%s" % (element.app.bus_name, element.path)
    except Exception:
        return "%s:%d" % (element.get_toolkit_name(), id(element))


def is_protected(Atspi, element):
    return element.get_role() == Atspi.Role.PASSWORD_TEXT


def is_enabled(Atspi, element):
    return bool(element.get_state_set().contains(Atspi.StateType.ENABLED))


def action_iface(element):
    try:
        action = element.get_action_iface()
        if action is not None and action.get_n_actions() > 0:
            return action
    except Exception:
        pass
    return None


def editable_iface(Atspi, element):
    try:
        editable = element.get_editable_text_iface()
        if editable is not None and element.get_state_set().contains(Atspi.StateType.EDITABLE):
            return editable
    except Exception:
        pass
    return None


def selection_parent(Atspi, element):
    try:
        if not element.get_state_set().contains(Atspi.StateType.SELECTABLE):
            return None
        parent = element.get_parent()
        if parent is not None and parent.get_selection_iface() is not None:
            return parent
    except Exception:
        pass
    return None


def current_value(Atspi, element):
    try:
        text = element.get_text_iface()
        if text is not None:
            return text.get_text(0, text.get_character_count())
        value = element.get_value_iface()
        if value is not None:
            return str(value.get_current_value())
    except Exception:
        pass
    return ""


def element_record(Atspi, element):
    protected = is_protected(Atspi, element)
    if protected:
        name = PROTECTED_PLACEHOLDER
        value = ""
    else:
        name = element.get_name() or ""
        value = cut_units(current_value(Atspi, element) or "", VALUE_UNITS)
    return {
        "nameHash": name_hash(name),
        "value": value,
        "runtimeId": runtime_id(element),
        "name": PROTECTED_PLACEHOLDER if protected else cut_units(name, NAME_UNITS),
        "controlType": control_type(Atspi, element),
        "enabled": is_enabled(Atspi, element),
        "protected": protected,
        "invoke": action_iface(element) is not None,
        "setValue": (not protected) and editable_iface(Atspi, element) is not None,
        "select": selection_parent(Atspi, element) is not None,
    }


def walk(Atspi, root, rule, match_id=None):
    """Breadth-first over the window's elements. Gives (records, matched,
    truncated)."""
    queue = [root]
    head = 0
    visited = 0
    records = []
    size = 0
    cut_for_size = False
    while head < len(queue) and visited < MAX_VISITED:
        element = queue[head]
        queue[head] = None
        head += 1
        visited += 1
        try:
            pid = rule.element_pid(element)
        except Exception:
            continue
        if not rule.allowed(pid):
            continue
        rid = runtime_id(element)
        if match_id is not None:
            if rid == match_id:
                return records, element, False
        else:
            try:
                record = element_record(Atspi, element)
            except Exception:
                continue
            encoded = len(json.dumps(record, ensure_ascii=False).encode("utf-8")) + 1
            if size + encoded > REPLY_BUDGET_BYTES:
                cut_for_size = True
                break
            size += encoded
            records.append(record)
        try:
            count = element.get_child_count()
        except Exception:
            count = 0
        for i in range(count):
            if len(queue) - head >= MAX_QUEUED:
                break
            try:
                child = element.get_child_at_index(i)
            except Exception:
                child = None
            if child is not None:
                queue.append(child)
    return records, None, cut_for_size or head < len(queue)


def target_window(Atspi, pid):
    window = main_window(Atspi, pid)
    if window is None:
        raise Refusal("无法取得已授权软件窗口")
    try:
        if window.get_process_id() != pid:
            raise Refusal("无法取得已授权软件窗口")
    except Refusal:
        raise
    except Exception:
        raise Refusal("无法取得已授权软件窗口")
    return window


# ---- Modes ----

def mode_windows(request, exe):
    windows = []
    Atspi = None
    for entry in sorted(os.listdir("/proc")):
        if not entry.isdigit():
            continue
        pid = int(entry)
        try:
            if os.readlink("/proc/%d/exe" % pid) != exe:
                continue
            check_process(pid, request, exe)
            ticks = start_ticks(pid)
        except Exception:
            continue
        if Atspi is None:
            Atspi = atspi()
        window = main_window(Atspi, pid)
        if window is None:
            continue
        windows.append({"processId": pid, "title": window.get_name() or "", "startTicks": ticks})
    return {"ok": True, "windows": windows}


def target_pid(request):
    value = request.get("processId")
    if not isinstance(value, int) or isinstance(value, bool) or value < 0 or value > 0x7FFFFFFF:
        raise Refusal(os_error_text(errno.ESRCH))
    if not os.path.exists("/proc/%d" % value):
        raise Refusal(os_error_text(errno.ESRCH))
    return value


def mode_inspect(request, exe):
    pid = target_pid(request)
    check_process(pid, request, exe)
    Atspi = atspi()
    window = target_window(Atspi, pid)
    records, _, truncated = walk(Atspi, window, ProcessRule(pid, exe))
    return {
        "ok": True,
        "processId": pid,
        "startTicks": start_ticks(pid),
        "title": window.get_name() or "",
        "elements": records,
        "truncated": truncated,
    }


def mode_act(request, exe):
    pid = target_pid(request)
    check_process(pid, request, exe)
    Atspi = atspi()
    window = target_window(Atspi, pid)
    _, element, _ = walk(Atspi, window, ProcessRule(pid, exe), match_id=str(request.get("runtimeId")))
    if element is None:
        raise Refusal("控件已消失或超出观察范围，请重新观察")
    check_process(pid, request, exe)
    if is_protected(Atspi, element) or not is_enabled(Atspi, element):
        raise Refusal("禁止操作受保护或禁用控件")
    if name_hash(element.get_name() or "") != request.get("expectedNameHash") or \
            control_type(Atspi, element) != request.get("expectedType"):
        raise Refusal("控件内容已变化，请重新观察")
    check_grant(request)
    action = request.get("action")
    if action == "invoke":
        iface = action_iface(element)
        if iface is None:
            raise Refusal("Unsupported Pattern.")
        names = [iface.get_action_name(i) for i in range(iface.get_n_actions())]
        index = next((i for i, n in enumerate(names) if n in ("click", "press", "activate")), 0)
        if not iface.do_action(index):
            raise Refusal("The control refused the operation.")
    elif action == "setValue":
        editable = editable_iface(Atspi, element)
        if editable is None:
            raise Refusal("Unsupported Pattern.")
        if not editable.set_text_contents(str(request.get("value") or "")):
            raise Refusal("The control refused the operation.")
    elif action == "select":
        parent = selection_parent(Atspi, element)
        if parent is None:
            raise Refusal("Unsupported Pattern.")
        if not parent.get_selection_iface().select_child(element.get_index_in_parent()):
            raise Refusal("The control refused the operation.")
    else:
        raise Refusal("不支持的软件操作")
    return {"ok": True, "action": action, "processId": pid, "verificationRequired": True}


def read_payload():
    # On standard input, not the command line, which every local process can
    # read: the request may carry the text for a field.
    payload = sys.stdin.buffer.read().strip()
    if not payload:
        raise Refusal("Missing an argument for parameter 'Payload'.")
    return payload


def reply(value, code):
    text = json.dumps(value, ensure_ascii=False, separators=(",", ":"))
    sys.stdout.buffer.write(text.encode("utf-8", "replace"))
    sys.stdout.buffer.flush()
    sys.exit(code)


def main():
    try:
        request = json.loads(base64.b64decode(read_payload(), validate=True).decode("utf-8"))
        if not isinstance(request, dict):
            raise Refusal("The request is not a JSON object.")
        exe = expected_path(request)
        check_grant(request)
        mode = request.get("mode")
        if mode == "windows":
            result = mode_windows(request, exe)
        elif mode == "inspect":
            result = mode_inspect(request, exe)
        elif mode == "act":
            result = mode_act(request, exe)
        else:
            raise Refusal("不支持的软件操作")
    except Refusal as refusal:
        reply({"ok": False, "error": str(refusal)}, 1)
    except OSError as error:
        text = os_error_text(error.errno) if error.errno else str(error)
        reply({"ok": False, "error": text}, 1)
    except Exception as error:
        reply({"ok": False, "error": str(error) or type(error).__name__}, 1)
    reply(result, 0)


if __name__ == "__main__":
    main()
