{
	"patcher": {
		"fileversion": 1,
		"appversion": {
			"major": 8,
			"minor": 6,
			"revision": 0,
			"architecture": "x64",
			"modernui": 1
		},
		"classnamespace": "box",
		"rect": [
			100.0,
			100.0,
			730.0,
			811.0
		],
		"bglocked": 0,
		"openinpresentation": 0,
		"default_fontsize": 12.0,
		"default_fontface": 0,
		"default_fontname": "Arial",
		"gridonopen": 1,
		"gridsize": [
			15.0,
			15.0
		],
		"gridsnaponopen": 1,
		"toolbarvisible": 1,
		"lefttoolbarpinned": 0,
		"toptoolbarpinned": 0,
		"righttoolbarpinned": 0,
		"bottomtoolbarpinned": 0,
		"toolbars_unpinned_last_save": 0,
		"tallnewobj": 0,
		"boxanimatetime": 200,
		"enablehscroll": 1,
		"enablevscroll": 1,
		"devicewidth": 0.0,
		"description": "What the Quazelle package does, its two objects and how to try them",
		"digest": "",
		"tags": "",
		"style": "",
		"subpatcher_template": "",
		"assistshowspatchername": 0,
		"boxes": [
			{
				"box": {
					"maxclass": "comment",
					"text": "Quazelle",
					"numinlets": 1,
					"numoutlets": 0,
					"patching_rect": [
						15.0,
						15.0,
						690.0,
						34.0
					],
					"linecount": 1,
					"fontsize": 24.0,
					"fontface": 1,
					"id": "obj-1"
				}
			},
			{
				"box": {
					"maxclass": "comment",
					"text": "Hand what a patch plays to a capture program on the same computer: the stereo signal of one qzmain~, sample by sample, and the MIDI of any number of qzmidi, each message stamped with the frame of the audio at which it arrived. Nothing goes through files or the network: the objects write into shared memory that the capture program reads, and they never change the patch's sound or MIDI.",
					"numinlets": 1,
					"numoutlets": 0,
					"patching_rect": [
						15.0,
						51.0,
						690.0,
						62.0
					],
					"linecount": 4,
					"id": "obj-2"
				}
			},
			{
				"box": {
					"maxclass": "comment",
					"text": "The two objects",
					"numinlets": 1,
					"numoutlets": 0,
					"patching_rect": [
						15.0,
						127.0,
						690.0,
						20.0
					],
					"linecount": 1,
					"fontface": 1,
					"id": "obj-3"
				}
			},
			{
				"box": {
					"maxclass": "comment",
					"text": "qzmain~: two signal inlets (left, right), no outlets. While the capture program keeps capture open, every frame goes over as 32-bit float at the patch's sample rate. Only one qzmain~ at a time owns the stream.",
					"numinlets": 1,
					"numoutlets": 0,
					"patching_rect": [
						15.0,
						149.0,
						520.0,
						48.0
					],
					"linecount": 3,
					"id": "obj-4"
				}
			},
			{
				"box": {
					"maxclass": "message",
					"text": "load qzmain~.maxhelp",
					"numinlets": 2,
					"numoutlets": 1,
					"outlettype": [
						""
					],
					"patching_rect": [
						560.0,
						149.0,
						140.0,
						22.0
					],
					"id": "obj-5"
				}
			},
			{
				"box": {
					"maxclass": "newobj",
					"text": "pcontrol",
					"numinlets": 1,
					"numoutlets": 1,
					"patching_rect": [
						560.0,
						179.0,
						65.0,
						22.0
					],
					"outlettype": [
						""
					],
					"id": "obj-15"
				}
			},
			{
				"box": {
					"maxclass": "comment",
					"text": "qzmidi <port>: one inlet of raw MIDI bytes (connect midiin). Each channel message goes over with its port (1 to 8) and its frame in the stream of the qzmain~ that owns it: a qzmain~ must be running with audio on.",
					"numinlets": 1,
					"numoutlets": 0,
					"patching_rect": [
						15.0,
						219.0,
						520.0,
						48.0
					],
					"linecount": 3,
					"id": "obj-6"
				}
			},
			{
				"box": {
					"maxclass": "message",
					"text": "load qzmidi.maxhelp",
					"numinlets": 2,
					"numoutlets": 1,
					"outlettype": [
						""
					],
					"patching_rect": [
						560.0,
						219.0,
						140.0,
						22.0
					],
					"id": "obj-7"
				}
			},
			{
				"box": {
					"maxclass": "newobj",
					"text": "pcontrol",
					"numinlets": 1,
					"numoutlets": 1,
					"patching_rect": [
						560.0,
						249.0,
						65.0,
						22.0
					],
					"outlettype": [
						""
					],
					"id": "obj-8"
				}
			},
			{
				"box": {
					"maxclass": "comment",
					"text": "Click a message to open that object's help patcher (or alt-click the object in a patch of yours). Right-click an object, Open Reference, for its reference page.",
					"numinlets": 1,
					"numoutlets": 0,
					"patching_rect": [
						15.0,
						279.0,
						520.0,
						48.0
					],
					"linecount": 3,
					"id": "obj-9"
				}
			},
			{
				"box": {
					"maxclass": "comment",
					"text": "Try it",
					"numinlets": 1,
					"numoutlets": 0,
					"patching_rect": [
						15.0,
						341.0,
						690.0,
						20.0
					],
					"linecount": 1,
					"fontface": 1,
					"id": "obj-10"
				}
			},
			{
				"box": {
					"maxclass": "comment",
					"text": "1. Open qzmidi's help patcher (above) and turn audio on in its basic tab: its qzmain~ plays a 440 Hz tone into the stream and owns it.\n2. Open a command prompt and run, to record into your Music folder (Max 8: Max 8 in the path):\n      cd /d \"%USERPROFILE%\\Music\"\n      \"%USERPROFILE%\\Documents\\Max 9\\Packages\\Quazelle\\support\\qzcapture.exe\" -y -d 10\n   (-y replaces the take of the last try: without it qzcapture refuses to overwrite a file, exit status 9, and records nothing.)\n3. While it records for 10 seconds, click the note message in the help patcher.\n4. qzcapture writes capture.wav (the tone) and capture.mid (each note on and its note off, at their frames of the WAV) in that folder (Music), and ends with what it captured: seconds, frames, the sample rate, the MIDI events and \"lost: 0 frames\". Each help patcher's ? tab says what to do when something else appears.",
					"numinlets": 1,
					"numoutlets": 0,
					"patching_rect": [
						15.0,
						363.0,
						690.0,
						202.0
					],
					"linecount": 10,
					"id": "obj-11"
				}
			},
			{
				"box": {
					"maxclass": "comment",
					"text": "The support folder",
					"numinlets": 1,
					"numoutlets": 0,
					"patching_rect": [
						15.0,
						579.0,
						690.0,
						20.0
					],
					"linecount": 1,
					"fontface": 1,
					"id": "obj-12"
				}
			},
			{
				"box": {
					"maxclass": "comment",
					"text": "Command-line tools for Windows, run from a command prompt (qzcapture and qzstat say more with --help).\nqzcapture: records what the objects hand over, into a WAV and a MIDI file kept valid while it records.\nqzstat: shows the state of both shared regions: who owns the audio stream, whether capture is open, the messages per port.\nqzcam: reports and sets pan, tilt and zoom of the \"Insta360 Link\" webcam; its exit status tells every outcome (the package's readme.md lists them).",
					"numinlets": 1,
					"numoutlets": 0,
					"patching_rect": [
						15.0,
						601.0,
						690.0,
						118.0
					],
					"linecount": 8,
					"id": "obj-13"
				}
			},
			{
				"box": {
					"maxclass": "comment",
					"text": "One rule to keep in mind: only one qzmain~ at a time owns the stream, among all patches and Max processes of this user session. Close patches holding another qzmain~ (help patchers too) before you capture your own.",
					"numinlets": 1,
					"numoutlets": 0,
					"patching_rect": [
						15.0,
						733.0,
						690.0,
						48.0
					],
					"linecount": 3,
					"id": "obj-14"
				}
			}
		],
		"lines": [
			{
				"patchline": {
					"source": [
						"obj-5",
						0
					],
					"destination": [
						"obj-15",
						0
					]
				}
			},
			{
				"patchline": {
					"source": [
						"obj-7",
						0
					],
					"destination": [
						"obj-8",
						0
					]
				}
			}
		]
	}
}