// The settings window: Webserver and Feedback tabs side by side with their list.
import { useConnectionStatusSync } from "@/shared/hooks/useConnectionStatusSync";
import { Tabs, TabsContent, TabsList, TabsTrigger } from "@/shared/kit/tabs";
import { Toaster, useConnectionLostToast, useUnsupportedVersionToast } from "@/shared/notifications";
import { FeedbackTab } from "./feedback/FeedbackTab";
import { WebserverTab } from "./webserver/WebserverTab";

export function SettingsApp() {
  useConnectionStatusSync();
  useConnectionLostToast();
  useUnsupportedVersionToast();

  return (
    <div className="flex h-full flex-col bg-background p-4 text-foreground">
      <Tabs orientation="vertical" defaultValue="webserver" className="min-h-0 flex-1 gap-4">
        <TabsList className="w-48 shrink-0 gap-1 rounded-xl bg-card p-2 ring-1 ring-foreground/10">
          <TabsTrigger value="webserver" className="rounded-lg px-2 py-1">
            Webserver
          </TabsTrigger>
          <TabsTrigger value="feedback" className="rounded-lg px-2 py-1">
            Feedback
          </TabsTrigger>
        </TabsList>
        <TabsContent value="webserver" className="h-full min-w-0 overflow-y-auto">
          <WebserverTab />
        </TabsContent>
        <TabsContent value="feedback" className="h-full min-w-0 overflow-y-auto">
          <FeedbackTab />
        </TabsContent>
      </Tabs>
      <Toaster />
    </div>
  );
}
