// The native core's commands as the page calls them; each returns the invoke promise.
import { invoke } from './shell/index.js';

export const start = () => invoke('start');
export const stop = () => invoke('stop');
export const createTask = (task) => invoke('create', task);
export const removeTask = (id) => invoke('delete', { id });
export const refresh = () => invoke('get_tasks');
export const cleanTasks = () => invoke('clean');
export const readConfig = () => invoke('read_config');
export const saveConfig = (config) => invoke('save_config', { config });
export const exit = () => invoke('exit');
export const getGpuDevices = () => invoke('get_gpu_devices');
export const openInExplorer = (path) => invoke('open_in_explorer', { path });
export const openUrl = (url) => invoke('open_url', { url });
