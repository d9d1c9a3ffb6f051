import "@fontsource/libre-baskerville/latin-400.css";
import "@fontsource/libre-baskerville/latin-500.css";
import "@fontsource/libre-baskerville/latin-600.css";
import "@fontsource/libre-baskerville/latin-700.css";
import "@fontsource/lora/latin-400.css";
import "@fontsource/lora/latin-500.css";
import "@fontsource/lora/latin-600.css";
import "@fontsource/lora/latin-700.css";
import "./index.css";
import { createRoot } from "react-dom/client";
import { currentWindowLabel } from "./lib/shell";
import { App } from "./shell/App";
import "./store";

createRoot(document.getElementById("root")!).render(<App windowLabel={currentWindowLabel()} />);
