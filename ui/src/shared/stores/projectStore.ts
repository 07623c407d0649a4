// The projects on disk and the one that is open, which also names the main window.
import { useStore } from "zustand";
import { createStore } from "zustand/vanilla";
import { invokeCommand, setWindowTitle, type ProjectInfo } from "../bridge";
import { createEventRevisions, type CallMark } from "./eventRevisions";

export interface ProjectData {
  projects: ProjectInfo[];
  activeProject: string;
  loading: boolean;
}

export interface ProjectState extends ProjectData {
  fetchProjects(): Promise<void>;
  // The project the host reported open.
  setActiveProject(name: string): void;
  markCall(): CallMark;
  // The project an answer says is open, unless a switch was reported since the mark.
  applyActiveProjectAnswer(name: string, mark: CallMark): void;
  switchProject(name: string): Promise<void>;
  createProject(name: string): Promise<void>;
  deleteProject(name: string): Promise<void>;
  duplicateProject(source: string, newName: string): Promise<void>;
  renameProject(oldName: string, newName: string): Promise<void>;
  saveAsProject(name: string): Promise<void>;
}

export const initialProjectData: ProjectData = { projects: [], activeProject: "Default", loading: false };

const revisions = createEventRevisions();

// The open project's name, and the main window's title with it.
function showActiveProject(set: (data: Partial<ProjectData>) => void, name: string) {
  set({ activeProject: name });
  void setWindowTitle(name);
}

export const projectStore = createStore<ProjectState>()((set, get) => ({
  ...initialProjectData,

  async fetchProjects() {
    const projects = await invokeCommand("list_projects");
    set({ projects });
  },

  setActiveProject(name) {
    revisions.bump();
    showActiveProject(set, name);
  },

  markCall: () => revisions.mark(),

  applyActiveProjectAnswer(name, mark) {
    if (mark.unchanged()) showActiveProject(set, name);
  },

  async switchProject(name) {
    if (name === get().activeProject) return;
    set({ loading: true });
    try {
      const mark = revisions.mark();
      await invokeCommand("switch_project", { name });
      get().applyActiveProjectAnswer(name, mark);
      await get().fetchProjects();
    } finally {
      set({ loading: false });
    }
  },

  async createProject(name) {
    await invokeCommand("create_project", { name });
    await get().fetchProjects();
  },

  async deleteProject(name) {
    await invokeCommand("delete_project", { name });
    await get().fetchProjects();
  },

  async duplicateProject(source, newName) {
    await invokeCommand("duplicate_project", { source, newName });
    await get().fetchProjects();
  },

  async renameProject(oldName, newName) {
    const mark = revisions.mark();
    await invokeCommand("rename_project", { oldName, newName });
    if (oldName === get().activeProject) get().applyActiveProjectAnswer(newName, mark);
    await get().fetchProjects();
  },

  async saveAsProject(name) {
    const mark = revisions.mark();
    await invokeCommand("save_as_project", { name });
    get().applyActiveProjectAnswer(name, mark);
    await get().fetchProjects();
  },
}));

export function useProjectStore<T>(selector: (state: ProjectState) => T): T {
  return useStore(projectStore, selector);
}
