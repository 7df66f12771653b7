// The task table's rows, kept outside Vue's deep reactivity: thousands of rows would otherwise
// cost a proxy each, and every status change would re-render the whole table. `rows` changes
// when rows come or go; `version` counts the changes made inside rows (status, selection).
import { markRaw, shallowRef } from 'vue';

export function useTaskRows() {
  const rows = shallowRef([]);
  const version = shallowRef(0);
  let byId = new Map(); // id -> the first row with that id
  let selected = null; // the one row whose `selected` is true, if any

  const index = (list) => {
    const map = new Map();
    for (const row of list) if (!map.has(row.id)) map.set(row.id, row);
    return map;
  };

  // A refresh: the rows of `tasks`, in order, none selected.
  function replace(tasks) {
    const list = tasks.map((task) => markRaw({ selected: false, ...task }));
    byId = index(list);
    selected = null;
    rows.value = list;
  }

  function setStatus(id, status) {
    const row = byId.get(id);
    if (!row || row.status === status) return;
    row.status = status;
    version.value += 1;
  }

  function remove(id) {
    const row = byId.get(id);
    if (!row) return;
    const list = rows.value.slice();
    list.splice(list.indexOf(row), 1);
    byId.delete(id);
    // Ids are unique until the native counter wraps; a later row with the same id takes over.
    const next = list.find((r) => r.id === id);
    if (next) byId.set(id, next);
    if (selected === row) selected = null;
    rows.value = list;
  }

  function select(row) {
    if (selected) selected.selected = false;
    row.selected = true;
    selected = row;
    version.value += 1;
  }

  function clearSelection() {
    if (!selected) return;
    selected.selected = false;
    selected = null;
    version.value += 1;
  }

  return { rows, version, replace, setStatus, remove, select, clearSelection };
}
