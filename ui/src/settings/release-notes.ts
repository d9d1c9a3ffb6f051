// What changed in each version, keyed by the exact version string; only the
// running version's entry is ever shown.
export interface ReleaseNotes {
  version: string;
  highlights: string[];
}

const ENTRIES: ReleaseNotes[] = [
  {
    version: "0.1.0-beta.24",
    highlights: [
      "Windows、macOS 和 Linux 重新使用同一版本线，Linux 同步获得 beta.23 的 PDF 稳定性改进",
      "Linux PDF 首次准备更快、更稳定，并可可靠复用已完成的版面准备结果",
      "Windows 和 macOS 的现有官方 PDF 组件可正常安装和启动；安装同时新增下载、磁盘空间和解压安全限制",
      "PDF 组件安装失败或取消升级时会恢复原有组件，不会留下半安装状态",
      "首次引导窗口关闭或从 macOS Dock 重新打开时会保持正确流程，不再留下后台进程或绕过引导",
      "移除未投入使用的旧 PDF 实验代码，保留现有翻译、预览、导出和本地缓存行为",
    ],
  },
  {
    version: "0.1.0-beta.23",
    highlights: [
      "PDF 翻译在长文档中断后可以从上次的页面继续",
      "PDF 页面准备结果缓存更稳定，重复打开同一文档更快",
      "修复部分 PDF 导出时页面顺序错乱的问题",
    ],
  },
  {
    version: "0.1.0-beta.22",
    highlights: [
      "PDF 组件安装新增校验和磁盘空间检查",
      "下载失败时会自动尝试备用下载源",
      "安装诊断信息可以一键复制",
    ],
  },
  {
    version: "0.1.0-beta.21",
    highlights: [
      "本地翻译运行时启动更快，并在显卡初始化失败时自动改用 CPU",
      "新增本机连接检查，帮助排查本地服务无法连接的问题",
      "设置页可以查看本地模型日志",
    ],
  },
  {
    version: "0.1.0-beta.20",
    highlights: [
      "导出双语文档时保留原文段落结构",
      "修复长 Markdown 文档滚动时的卡顿",
      "首次引导会显示下载大小和所需时间",
    ],
  },
  {
    version: "0.1.0-beta.19",
    highlights: [
      "PDF 页面翻译进度逐页显示",
      "PDF 翻译可以暂停并在稍后继续",
      "修复部分扫描版 PDF 的导入提示",
    ],
  },
  {
    version: "0.1.0-beta.18",
    highlights: ["新增下载代理设置，下载慢时可以改用代理", "安装中断后会从已下载的部分继续", "修复取消安装后仍占用磁盘的问题"],
  },
  {
    version: "0.1.0-beta.17",
    highlights: ["Linux 版本可以使用 llama.cpp 本地运行时", "本地运行时的状态在设置页一目了然", "修复切换运行时时偶尔残留进程的问题"],
  },
  {
    version: "0.1.0-beta.16",
    highlights: ["PDF 译文页面保留原有图片和公式", "中文译文嵌入字体，任何阅读器都能显示", "导出的 PDF 体积更小"],
  },
  {
    version: "0.1.0-beta.15",
    highlights: ["新增 PDF 版面处理组件，可在设置中安装", "PDF 组件只在本机运行", "安装过程可以随时取消"],
  },
  {
    version: "0.1.0-beta.14",
    highlights: ["翻译大文档时内存占用更低", "段落重翻会保留历史版本", "修复导出文件名中的语言后缀"],
  },
  {
    version: "0.1.0-beta.13",
    highlights: ["支持导入整个文件夹的 TXT 和 Markdown 文件", "侧栏可以拖放文件导入", "修复空行被当作段落的问题"],
  },
  {
    version: "0.1.0-beta.12",
    highlights: ["远程服务支持连接测试", "访问密钥改为保存在系统凭据中", "超时时间可以在设置中调整"],
  },
  {
    version: "0.1.0-beta.11",
    highlights: ["新增深色主题并可跟随系统", "阅读器左右两栏同步滚动", "修复部分 Markdown 表格的显示"],
  },
  {
    version: "0.1.0-beta.9",
    highlights: ["翻译进度实时显示在工具栏", "可以只重翻选中的段落", "修复停止翻译后状态不更新的问题"],
  },
  {
    version: "0.1.0-beta.8",
    highlights: ["新增本地翻译模型的一键安装", "下载源自动选择最快的镜像", "安装完成后自动启动本地服务"],
  },
  {
    version: "0.1.0-beta.7",
    highlights: ["首个公开测试版本", "支持 TXT 与 Markdown 文档的双语对照翻译", "译文可以导出为纯译文或双语文件"],
  },
];

const BY_VERSION = new Map(ENTRIES.map((entry) => [entry.version, entry]));

export const releaseNotesFor = (version: string): ReleaseNotes | null => BY_VERSION.get(version) ?? null;
export const releaseNoteVersions = () => ENTRIES.map((entry) => entry.version);
